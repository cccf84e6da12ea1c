/*
 * Escapes arbitrary bytes for JSON and for terminal output, and re-indents compact JSON.
 * jsonString and printable both step through their input with utf8Length, copying whole
 * well-formed multi-byte sequences and escaping every other byte on its own. indentJson is a
 * single pass that tracks nesting depth and whether it is inside a string literal.
 */
#include "tfinspect/json_text.h"

#include <cstdio>

namespace tfinspect {
namespace {

// Length of the UTF-8 sequence at `text[at]`, 0 when it is not one.
size_t utf8Length(const std::string& text, size_t at) {
  // Takes the lead byte's payload bits, appends six bits per continuation byte, and rejects
  // overlong forms (below minimum), values above U+10FFFF and surrogates. Example: e2 82 ac gives
  // 0x20ac, at least 0x800, so the length is 3; e0 80 80 gives 0, which is below 0x800. ASCII
  // returns 1, and callers treat only lengths above 1 as a sequence.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length = 0;
  uint32_t minimum = 0;
  uint32_t code = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, minimum = 0x80, code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, minimum = 0x800, code = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, minimum = 0x10000, code = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text returns 0, so its lead byte is escaped alone.
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return 0;
    code = code << 6 | (byte(at + i) & 0x3f);
  }
  if (code < minimum || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

std::string hexEscape(const char* format, unsigned char byte) {
  char escape[8];
  std::snprintf(escape, sizeof escape, format, byte);
  return escape;
}

}  // namespace

std::string jsonString(const std::string& bytes) {
  std::string out = "\"";
  for (size_t at = 0; at < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[at]);
    const size_t length = utf8Length(bytes, at);
    // Lengths 0 and 1 both take the single-byte path below.
    if (length > 1) {
      out.append(bytes, at, length);
      at += length;
      continue;
    }
    ++at;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          out += hexEscape("\\u%04x", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string printable(const std::string& bytes) {
  std::string out;
  for (size_t at = 0; at < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[at]);
    const size_t length = utf8Length(bytes, at);
    if (length > 1) {
      out.append(bytes, at, length);
      at += length;
    } else {
      ++at;
      if (c == '\\') {
        out += "\\\\";
      } else if (c < 0x20 || c >= 0x7f) {
        // Example: the escape byte 0x1b becomes \x1b.
        out += hexEscape("\\x%02x", c);
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  return out;
}

std::string jsonIntList(const std::vector<int64_t>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(values[i]);
  }
  return out + "]";
}

std::string indentJson(const std::string& compact, int indent) {
  if (indent <= 0) return compact;
  std::string out;
  out.reserve(compact.size() * 2);
  size_t depth = 0;
  bool inString = false;
  const auto newline = [&] {
    out += '\n';
    out.append(depth * static_cast<size_t>(indent), ' ');
  };
  for (size_t at = 0; at < compact.size(); ++at) {
    const char c = compact[at];
    if (inString) {
      out += c;
      // A backslash and the character after it are copied as a pair, so an escaped quote does not
      // end the string.
      if (c == '\\' && at + 1 < compact.size()) {
        out += compact[++at];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        // Empty objects and arrays stay on one line.
        if (at + 1 < compact.size() && (compact[at + 1] == '}' || compact[at + 1] == ']')) {
          out += compact[++at];
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        // Depth drops before the newline so the closer lines up with the line of its opener; this
        // relies on balanced input.
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        // Each member's colon is followed by one space.
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace tfinspect
