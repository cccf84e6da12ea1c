#include "velmar/host/text.h"

#include <errno.h>
#include <iconv.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace velmar::host {
namespace {

// One iconv conversion descriptor, closed on destruction.
class Converter {
 public:
  Converter(const char* from, const char* to) : handle_(iconv_open(to, from)) {
    if (handle_ == reinterpret_cast<iconv_t>(-1)) {
      throw std::runtime_error(std::string("iconv cannot convert ") + from + " to " + to);
    }
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  ~Converter() { iconv_close(handle_); }

  // Converts `input` to the end or to the first byte it cannot convert;
  // appends the output to `output` and returns the bytes consumed.
  size_t convert(const char* input, size_t length, std::string& output) {
    // UTF-8 to UTF-16 at most doubles the bytes; UTF-16 to UTF-8 grows them
    // by at most half.
    std::vector<char> buffer(length * 2 + 4);
    char* in = const_cast<char*>(input);
    size_t inLeft = length;
    char* out = buffer.data();
    size_t outLeft = buffer.size();
    iconv(handle_, &in, &inLeft, &out, &outLeft);
    output.append(buffer.data(), buffer.size() - outLeft);
    return length - inLeft;
  }

 private:
  iconv_t handle_;
};

std::string byteText(unsigned char byte) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", byte);
  return text;
}

}  // namespace

std::u16string utf8ToUtf16(std::string_view text) {
  Converter converter("UTF-8", "UTF-16LE");
  std::string bytes;
  const size_t used = converter.convert(text.data(), text.size(), bytes);
  if (used != text.size()) {
    throw TextError("not valid UTF-8: byte " + std::to_string(used + 1) + " (" +
                        byteText(static_cast<unsigned char>(text[used])) + ")",
                    used);
  }
  std::u16string units(bytes.size() / 2, u'\0');
  std::memcpy(units.data(), bytes.data(), units.size() * 2);
  return units;
}

std::string utf16ToUtf8(std::u16string_view text) {
  Converter converter("UTF-16LE", "UTF-8");
  std::string out;
  const char* bytes = reinterpret_cast<const char*>(text.data());
  size_t left = text.size() * 2;
  while (left > 0) {
    const size_t used = converter.convert(bytes, left, out);
    bytes += used;
    left -= used;
    if (left > 0) {  // a lone surrogate: replace it and go on after it
      out += "\xEF\xBF\xBD";
      bytes += 2;
      left -= 2;
    }
  }
  return out;
}

}  // namespace velmar::host
