// Text between the platform's UTF-8 and the UTF-16 code units of the host's
// character arrays, for host fronts (command line, tests, bindings).  Pure
// functions: any thread may call them.
#ifndef VELMAR_HOST_TEXT_H_
#define VELMAR_HOST_TEXT_H_

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmar::host {

// Raised for bytes that are not well-formed UTF-8 (stray continuation
// bytes, truncated or overlong sequences, encoded surrogates, code points
// above U+10FFFF).  offset() is the position of the first offending byte.
class TextError : public std::runtime_error {
 public:
  TextError(const std::string& message, size_t offset)
      : std::runtime_error(message), offset_(offset) {}
  size_t offset() const { return offset_; }

 private:
  size_t offset_;
};

// Decodes UTF-8; throws TextError when `text` is not UTF-8.
std::u16string utf8ToUtf16(std::string_view text);

// Encodes UTF-16 as UTF-8.  A surrogate without its partner cannot be
// encoded and becomes U+FFFD, the replacement character.
std::string utf16ToUtf8(std::u16string_view text);

}  // namespace velmar::host

#endif  // VELMAR_HOST_TEXT_H_
