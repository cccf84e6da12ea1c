// Small helpers for the JSON and text that the listings print.
// Stateless; any thread.
#ifndef TFINSPECT_JSON_TEXT_H_
#define TFINSPECT_JSON_TEXT_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tfinspect {

// `bytes` as a JSON string literal (quotes included).  Valid UTF-8 is kept;
// control characters are escaped, and bytes that are not UTF-8 (names in
// files may hold any bytes) are written as \u00XX, the byte's value.
std::string jsonString(const std::string& bytes);

// `bytes` for a terminal: control characters and bytes that are not UTF-8
// written as \xXX, backslashes doubled.
std::string printable(const std::string& bytes);

// "[1,2,3]".
std::string jsonIntList(const std::vector<int64_t>& values);

// Compact JSON text re-laid out with `indent` spaces per level (one member
// or element per line); 0 or less returns it unchanged.  The text must be
// valid JSON (as the printer writes it).
std::string indentJson(const std::string& compact, int indent);

}  // namespace tfinspect

#endif  // TFINSPECT_JSON_TEXT_H_
