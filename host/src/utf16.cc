/*
 * Converts between UTF-8 and UTF-16LE with a fresh iconv descriptor per call, giving an empty
 * string on any failure, whether the conversion is unavailable or the input invalid.
 */
#include "utf16.h"

#include <iconv.h>

#include <cstring>
#include <vector>

namespace velmar::host {
namespace {

// Converts `length` bytes at `input` with iconv from `from` to `to`.
std::string convert(const char* from, const char* to, const char* input, size_t length) {
  iconv_t converter = iconv_open(to, from);
  if (converter == reinterpret_cast<iconv_t>(-1)) return {};
  // Either direction at most doubles the byte count (one UTF-8 byte becomes two, two UTF-16 bytes
  // at most three), plus slack.
  std::vector<char> output(length * 2 + 16);
  char* in = const_cast<char*>(input);
  size_t inLeft = length;
  char* out = output.data();
  size_t outLeft = output.size();
  const size_t status = iconv(converter, &in, &inLeft, &out, &outLeft);
  iconv_close(converter);
  // A partial conversion is discarded rather than returned truncated.
  if (status == static_cast<size_t>(-1)) return {};
  return std::string(output.data(), output.size() - outLeft);
}

}  // namespace

std::u16string utf8ToUtf16(const std::string& text) {
  const std::string bytes = convert("UTF-8", "UTF-16LE", text.data(), text.size());
  std::u16string units(bytes.size() / 2, u'\0');
  std::memcpy(units.data(), bytes.data(), units.size() * 2);
  return units;
}

std::string utf16ToUtf8(const std::u16string& text) {
  return convert("UTF-16LE", "UTF-8", reinterpret_cast<const char*>(text.data()),
                 text.size() * 2);
}

}  // namespace velmar::host
