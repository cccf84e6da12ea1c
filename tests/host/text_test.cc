// UTF-8 text to the host's UTF-16 character arrays and back.
#include <gtest/gtest.h>

#include "velmar/host/text.h"
#include "velmar/host/host_arrays.h"

using velmar::host::TextError;
using velmar::host::utf16ToUtf8;
using velmar::host::utf8ToUtf16;

TEST(Text, DecodesUtf8ToUtf16Units) {
  struct Case {
    std::string utf8;
    std::u16string units;
  };
  // Each case is checked both ways and again through a host character array.
  const Case cases[] = {
      {"", u""},
      {"hello", u"hello"},
      {"h\xc3\xa9llo", u"h\u00e9llo"},                      // two-byte sequence, one unit
      {"\xe2\x82\xac", u"\u20ac"},                          // three bytes
      {"\xf0\x9f\x98\x80", std::u16string{0xD83D, 0xDE00}},  // four bytes: a surrogate pair
      {"\xef\xbf\xbf", u"\uffff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8ToUtf16(c.utf8), c.units) << c.utf8;
    EXPECT_EQ(utf16ToUtf8(c.units), c.utf8) << c.utf8;
    // Through a host character array, as the fronts build them.
    auto array = velmar::host::makeChars(c.utf8);
    // The element count is in UTF-16 units, not bytes: the four-byte case gives 2 and the two-byte
    // case for five letters gives 5.
    EXPECT_EQ(qaGetNumberOfElements(array.get()), c.units.size()) << c.utf8;
    EXPECT_EQ(velmar::host::text(array.get()), c.utf8);
  }
}

TEST(Text, RefusesWhatIsNotUtf8) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t offset;  // of the first bad byte
  };
  // For "truncated" the offset is the lead byte at 1, not the end of the input; a bad sequence is
  // reported at its first byte.
  const Case cases[] = {
      {"stray byte", "ab\xff", 2},
      {"lone continuation", "\x80", 0},
      {"truncated", "a\xc3", 1},
      {"overlong", "\xc0\xaf", 0},
      {"encoded surrogate", "x\xed\xa0\x80", 1},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0},
      {"five bytes", "\xf8\x88\x80\x80\x80", 0},
  };
  for (const Case& c : cases) {
    try {
      utf8ToUtf16(c.bytes);
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const TextError& e) {
      EXPECT_EQ(e.offset(), c.offset) << c.name;
      EXPECT_NE(std::string(e.what()).find("not valid UTF-8"), std::string::npos) << c.name;
    }
    // makeChars refuses the same bytes rather than storing a partial array.
    EXPECT_THROW(velmar::host::makeChars(c.bytes), TextError) << c.name;
  }
}

TEST(Text, LoneSurrogatesBecomeReplacementCharacters) {
  const std::u16string units = {u'a', 0xD83D, u'b', 0xDE00, 0xD800};
  // Each lone surrogate, a high one before an ordinary unit, a low one alone and a high one at the
  // end, becomes the three-byte replacement character.
  EXPECT_EQ(utf16ToUtf8(units), "a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd");
}
