// The small text formats: JSON strings and indentation, slice keys and the
// checkpoint state file.
#include <gtest/gtest.h>

#include "graphport/checkpoint/testing/checkpoint_writer.h"
#include "tfinspect/json_text.h"
#include "tfinspect/locate.h"
#include "tfinspect/slice_key.h"

namespace tfinspect {
namespace {

TEST(JsonString, KeepsTextAndEscapesTheRest) {
  struct Case {
    std::string bytes;
    std::string json;
  };
  for (const Case& c : {Case{"plain/name", "\"plain/name\""},
                        Case{"q\"b\\", "\"q\\\"b\\\\\""},
                        Case{"\n\t\x01", "\"\\n\\t\\u0001\""},
                        Case{"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
                        Case{"\xff", "\"\\u00ff\""},
                        Case{"\xc3", "\"\\u00c3\""},                // truncated sequence
                        Case{"\xc0\xaf", "\"\\u00c0\\u00af\""},     // overlong form
                        Case{"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},  // surrogate
                        Case{std::string("a\0b", 3), "\"a\\u0000b\""}}) {
    EXPECT_EQ(jsonString(c.bytes), c.json);
  }
}

TEST(Printable, EscapesControlAndNonTextBytes) {
  // A backslash is doubled, and the newline and the invalid 0xff become \xNN. The valid two-byte é
  // is kept as it is.
  EXPECT_EQ(printable(std::string("a\\b\n\xff\xc3\xa9", 7)), "a\\\\b\\x0a\\xff\xc3\xa9");
}

TEST(IndentJson, LaysOutOneMemberPerLine) {
  struct Case {
    std::string compact;
    int indent;
    std::string expected;
  };
  for (const Case& c :
       {Case{"{\"a\":1,\"b\":[2,3]}", 0, "{\"a\":1,\"b\":[2,3]}"},
        Case{"{\"a\":1,\"b\":[2,3]}", 2, "{\n  \"a\": 1,\n  \"b\": [\n    2,\n    3\n  ]\n}"},
        Case{"{\"e\":{},\"f\":[]}", 1, "{\n \"e\": {},\n \"f\": []\n}"},
        Case{"[\"x,{:}\\\"]\"]", 4, "[\n    \"x,{:}\\\"]\"\n]"}}) {
    // Indent 0 returns the compact text. Otherwise each member or element gets its own line, with
    // a space after each colon. Empty {} and [] stay on one line. Commas, braces, colons and
    // escaped quotes inside strings are not treated as structure.
    EXPECT_EQ(indentJson(c.compact, c.indent), c.expected);
  }
}

TEST(SliceKey, MatchesTheStoredEncoding) {
  // Variable "v", rank 2, dimension 0 from 0 length 2, dimension 1 whole:
  // 00 | 'v' 00 01 | 01 02 | 80 82 | 80 7f
  EXPECT_EQ(encodeSliceKey("v", {{0, 2}, {0, -1}}),
            std::string("\x00v\x00\x01\x01\x02\x80\x82\x80\x7f", 10));
  // Names escape 00 and ff; 64 needs two bytes, -65 too.
  EXPECT_EQ(encodeSliceKey(std::string("\x00\xff", 2), {{64, -65}}),
            std::string("\x00\x00\xff\xff\x00\x00\x01\x01\x01\xc0\x40\x3f\xbf", 13));
}

// Every start and length pair is compared with the test writer's independent encoder. The values
// include those next to the one-to-two-byte boundary, larger magnitudes, and the int64 limits.
TEST(SliceKey, AgreesWithTheTestWriterOverTheNumberRange) {
  const std::vector<int64_t> values = {0,       1,        63,          64,          -64,
                                       -65,     8191,     8192,        -8193,       1 << 20,
                                       int64_t{1} << 40, (int64_t{1} << 62) - 1, int64_t{1} << 62,
                                       INT64_MAX, INT64_MIN, -1};
  for (int64_t start : values) {
    for (int64_t length : values) {
      EXPECT_EQ(encodeSliceKey("name", {{start, length}}),
                graphport::testing::encodedSliceKey("name", {start}, {length}))
          << start << " " << length;
    }
  }
}

TEST(LatestCheckpoint, ReadsTheStateFile) {
  struct Case {
    std::string text;
    std::string prefix;
  };
  for (const Case& c :
       {Case{"model_checkpoint_path: \"model.ckpt-1000\"\nall_model_checkpoint_paths: \"a\"\n",
             "model.ckpt-1000"},
        Case{"all_model_checkpoint_paths: \"a\"\n  model_checkpoint_path: \"/abs/m\"\n", "/abs/m"},
        Case{"model_checkpoint_path: \"we\\\"ird\\\\n\\303\\251\"", "we\"ird\\n\xc3\xa9"},
        Case{"all_model_checkpoint_paths: \"a\"\n", ""},
        Case{"model_checkpoint_path: \"unterminated\n", ""}}) {
    EXPECT_EQ(latestCheckpointPrefix(c.text), c.prefix) << c.text;
  }
}

}  // namespace
}  // namespace tfinspect
