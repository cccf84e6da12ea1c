/*
 * Parses the text of a .npy header dictionary with a small hand-written scanner that accepts the
 * keys 'descr', 'fortran_order' and 'shape', each once and in any order. A Scanner holds a view of
 * the text and a single offset. parseNpyHeader calls its methods key by key; each method skips
 * leading white space, consumes one token and advances the offset. On a fault a method throws
 * NpyError with the 1-based character position where scanning stopped. Missing keys are only
 * detected after the closing brace, so those errors carry no position.
 */
#include "npy_header.h"

#include <limits>

namespace velmar::npy {
namespace {

// A cursor over the header text; every error names the offset it reached.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  [[noreturn]] void fail(const std::string& what) const {
    // at_ + 1 makes the position 1-based, so a fault at the very first character reads "at
    // character 1".
    throw NpyError("malformed header: " + what + " at character " + std::to_string(at_ + 1));
  }

  void skipSpace() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' ||
                                  text_[at_] == '\r')) {
      ++at_;
    }
  }
  bool atEnd() const { return at_ >= text_.size(); }
  // Returning '\0' at the end lets accept and string compare against the current character without
  // a separate bounds test.
  char peek() const { return atEnd() ? '\0' : text_[at_]; }

  // Consumes `c` after optional white space; returns whether it was there.
  bool accept(char c) {
    skipSpace();
    if (peek() != c) return false;
    ++at_;
    return true;
  }
  void expect(char c, const char* what) {
    if (!accept(c)) fail(std::string("expected ") + what);
  }

  // A quoted string without escapes ('...' or "...").
  std::string string() {
    skipSpace();
    const char quote = peek();
    if (quote != '\'' && quote != '"') fail("expected a quoted string");
    // start is the index just past the opening quote; the loop stops only at the same kind of
    // quote, so the other kind may appear inside the string.
    const size_t start = ++at_;
    while (!atEnd() && text_[at_] != quote) {
      if (text_[at_] == '\n') fail("unterminated string");
      if (text_[at_] == '\\') fail("escape sequence in a string");
      ++at_;
    }
    if (atEnd()) fail("unterminated string");
    // For the text 'f8' starting at 0: start is 1, the loop stops at the closing quote at 3,
    // substr(1, 2) gives "f8", and the post-increment leaves at_ at 4, past the quote.
    return std::string(text_.substr(start, at_++ - start));
  }

  // True or False.
  bool boolean() {
    skipSpace();
    for (const auto& [word, value] : {std::pair<std::string_view, bool>{"True", true},
                                      std::pair<std::string_view, bool>{"False", false}}) {
      // Requiring a non-word character after the match rejects words such as Truest or False_;
      // substr clamps at the end of the text, so a short remainder simply fails to compare equal.
      if (text_.substr(at_, word.size()) == word && !isWordCharacter(word.size())) {
        at_ += word.size();
        return value;
      }
    }
    fail("expected True or False");
  }

  // A non-negative decimal integer without sign, leading zeros or '_'.
  uint64_t integer() {
    skipSpace();
    const size_t start = at_;
    uint64_t value = 0;
    while (!atEnd() && text_[at_] >= '0' && text_[at_] <= '9') {
      const uint64_t digit = static_cast<uint64_t>(text_[at_] - '0');
      // value * 10 + digit fits in uint64_t only while value <= (max - digit) / 10, so
      // 18446744073709551615 is the largest accepted entry and 18446744073709551616 throws.
      if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
        fail("shape entry too large");
      }
      value = value * 10 + digit;
      ++at_;
    }
    if (at_ == start) fail("expected a non-negative integer");
    // Checked after the digits are read, so "0" alone passes and "07" fails; text_[start] is in
    // range here because at least one digit was consumed.
    if (text_[start] == '0' && at_ - start > 1) fail("integer with a leading zero");
    // A letter, digit, '_' or '.' right after the digits rejects forms such as 12L, 3e5 or 2.0
    // here rather than letting the next token report a confusing fault.
    if (isWordCharacter(0) || peek() == '.') fail("expected a non-negative integer");
    return value;
  }

  // A tuple of integers: (), (a,), (a, b), (a, b,), ...
  std::vector<uint64_t> tuple() {
    expect('(', "'(' to open the shape");
    std::vector<uint64_t> values;
    if (accept(')')) return values;
    values.push_back(integer());
    // comma records whether the last entry was followed by a comma; every further entry must be
    // preceded by one, so "(2 3)" fails.
    bool comma = accept(',');
    while (!accept(')')) {
      if (!comma) fail("expected ',' or ')' in the shape");
      values.push_back(integer());
      comma = accept(',');
    }
    // "(5)" is refused and must be written "(5,)"; a trailing comma after several entries, as in
    // "(2, 3,)", is accepted.
    if (values.size() == 1 && !comma) fail("a one-entry shape needs a trailing comma");
    return values;
  }

 private:
  // Whether the character `offset` places ahead continues a word.
  bool isWordCharacter(size_t offset) const {
    // offset is counted from the current position, so isWordCharacter(0) looks at the next unread
    // character.
    const size_t i = at_ + offset;
    if (i >= text_.size()) return false;
    const char c = text_[i];
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           c == '_';
  }

  // Only a view: the text passed to the constructor must stay alive while the Scanner is used.
  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

NpyHeader parseNpyHeader(std::string_view text) {
  Scanner scan(text);
  NpyHeader header;
  bool seenDescr = false;
  bool seenOrder = false;
  bool seenShape = false;
  // Rejects a second occurrence of a key, so a later value can never silently replace an earlier
  // one.
  auto once = [&](bool& seen, const std::string& key) {
    if (seen) scan.fail("duplicate key '" + key + "'");
    seen = true;
  };
  scan.expect('{', "'{' to open the dictionary");
  // An empty dictionary "{}" leaves the loop at once and then fails on the missing 'descr'.
  while (!scan.accept('}')) {
    const std::string key = scan.string();
    scan.expect(':', "':' after a key");
    if (key == "descr") {
      once(seenDescr, key);
      header.descr = scan.string();
    } else if (key == "fortran_order") {
      once(seenOrder, key);
      header.fortranOrder = scan.boolean();
    } else if (key == "shape") {
      once(seenShape, key);
      header.shape = scan.tuple();
    } else {
      scan.fail("unknown key '" + key + "'");
    }
    // After each value a comma continues the loop, so a trailing comma before '}' is accepted
    // because the loop test then consumes the '}'; otherwise the closing brace must come next.
    if (!scan.accept(',')) {
      scan.expect('}', "',' or '}' after a value");
      break;
    }
  }
  // Only white space may follow the dictionary, such as the padding and final newline of a header.
  scan.skipSpace();
  if (!scan.atEnd()) scan.fail("text after the dictionary");
  if (!seenDescr) throw NpyError("malformed header: no 'descr'");
  if (!seenOrder) throw NpyError("malformed header: no 'fortran_order'");
  if (!seenShape) throw NpyError("malformed header: no 'shape'");
  return header;
}

}  // namespace velmar::npy
