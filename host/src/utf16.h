// Conversions between the host's UTF-16 text and the platform's UTF-8 paths.
#ifndef VELMAR_HOST_UTF16_H_
#define VELMAR_HOST_UTF16_H_

#include <string>

namespace velmar::host {

// Invalid sequences make both return an empty string.
std::u16string utf8ToUtf16(const std::string& text);
std::string utf16ToUtf8(const std::u16string& text);

}  // namespace velmar::host

#endif  // VELMAR_HOST_UTF16_H_
