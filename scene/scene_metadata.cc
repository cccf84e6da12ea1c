/*
 * Holds the metadata helpers shared by the scene readers: counting good bands, converting
 * wavelengths to nanometres, and parsing ENVI headers into a map of lower-cased keys with trimmed
 * values. enviHeaderNumber, splitEnviList and parseNumberList then interpret single values of that
 * map as one number or a brace list.
 */
#include "scene/scene_metadata.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "scene/scene_error.h"

namespace velmar::scene {

int SceneMetadata::goodBandCount() const {
  return static_cast<int>(std::count(goodBands.begin(), goodBands.end(), true));
}

std::vector<int> SceneMetadata::goodBandIndices() const {
  std::vector<int> indices;
  // Indexes goodBands up to bands, so goodBands must hold at least one entry per band.
  for (int b = 0; b < bands; ++b) {
    if (goodBands[b]) indices.push_back(b);
  }
  return indices;
}

namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

bool isMicrometres(const std::string& units) {
  const std::string u = lower(trim(units));
  // "µm" with the micro sign or the Greek letter mu, which look alike.
  return u == "um" || u == "\u00b5m" || u == "\u03bcm" || u == "micron" || u == "microns" ||
         u.find("micrometer") != std::string::npos || u.find("micrometre") != std::string::npos;
}

}  // namespace

std::vector<double> wavelengthsInNanometres(const std::vector<double>& wavelengths,
                                            const std::string& units) {
  if (wavelengths.empty()) return {};
  bool micrometres = isMicrometres(units);
  // Empty or "unknown" units override the name test: the values count as micrometres when the
  // largest is below 100. For example, a maximum of 2.5 means micrometres, so 2.5 becomes 2500 nm.
  if (trim(units).empty() || lower(trim(units)) == "unknown") {
    micrometres = *std::max_element(wavelengths.begin(), wavelengths.end()) < 100;
  }
  std::vector<double> nm = wavelengths;
  if (micrometres) {
    for (double& w : nm) w *= 1000;
  }
  return nm;
}

std::map<std::string, std::string> readEnviHeader(const std::string& path,
                                                  const std::string& reason) {
  std::ifstream file(path);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Checks for an "ENVI" prefix. A file that cannot be opened reads as empty text and fails this
  // same test.
  if (text.rfind("ENVI", 0) != 0) throw SceneError(reason, path + " is not an ENVI header");
  std::map<std::string, std::string> fields;
  // The first line ("ENVI") is skipped. `at` always points at the newline before the line being
  // parsed.
  size_t at = text.find('\n');
  while (at != std::string::npos && at < text.size()) {
    const size_t lineEnd = text.find('\n', at + 1);
    const std::string line = text.substr(at + 1, lineEnd == std::string::npos ? std::string::npos
                                                                             : lineEnd - at - 1);
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      at = lineEnd;
      continue;
    }
    const std::string key = lower(trim(line.substr(0, eq)));
    // This is the value's offset in the whole text, just past the '=', so a brace value can be
    // read across lines.
    const size_t valueStart = at + 1 + eq + 1;
    size_t valueEnd = lineEnd;
    const size_t brace = text.find_first_not_of(" \t", valueStart);
    if (brace != std::string::npos && text[brace] == '{') {
      valueEnd = text.find('}', brace);
      if (valueEnd == std::string::npos) throw SceneError(reason, path + ": unclosed '{'");
      // The value extends to just past the closing brace.
      ++valueEnd;
    }
    // A key that appears twice keeps its last value.
    fields[key] = trim(text.substr(valueStart, valueEnd == std::string::npos ? std::string::npos
                                                                             : valueEnd - valueStart));
    // The next line starts after the value's end, so lines inside a brace value are never parsed
    // as fields.
    at = text.find('\n', valueEnd == std::string::npos ? text.size() : valueEnd);
  }
  return fields;
}

std::optional<double> enviHeaderNumber(const std::map<std::string, std::string>& fields,
                                       const std::string& key) {
  const auto it = fields.find(key);
  if (it == fields.end() || it->second.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(it->second.c_str(), &end);
  // The whole value must be one number; for example, "12 bytes" gives nothing.
  if (*end != '\0') return std::nullopt;
  return value;
}

std::vector<std::string> splitEnviList(const std::string& text) {
  std::string inner = trim(text);
  // The braces are optional, so a bare "a, b" parses the same way.
  if (!inner.empty() && inner.front() == '{') inner.erase(0, 1);
  if (!inner.empty() && inner.back() == '}') inner.pop_back();
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= inner.size()) {
    const size_t comma = inner.find(',', start);
    const size_t end = comma == std::string::npos ? inner.size() : comma;
    items.push_back(trim(inner.substr(start, end - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Empty items between commas are kept, so "{a,,b}" gives three items. Only a lone empty item, as
  // in "{}", becomes an empty list.
  if (items.size() == 1 && items[0].empty()) items.clear();
  return items;
}

std::vector<double> parseNumberList(const std::string& text, const std::string& key) {
  std::vector<double> values;
  for (const std::string& item : splitEnviList(text)) {
    char* end = nullptr;
    const double value = std::strtod(item.c_str(), &end);
    // An empty item such as the middle one of "{1, , 2}" throws as well.
    if (item.empty() || *end != '\0') {
      throw SceneError("badHeader", "'" + key + "' holds '" + item + "', which is not a number");
    }
    values.push_back(value);
  }
  return values;
}

}  // namespace velmar::scene
