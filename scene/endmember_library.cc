/*
 * Reads endmember spectra from a CSV table, a .npy matrix or an ENVI spectral library, and matches
 * them to a scene's bands. readEndmembers picks a reader by the lowercased extension; each reader
 * fills an EndmemberLibrary with names, spectra stored column-major (all of one endmember's band
 * values, then the next endmember's) and, where the source gives them, wavelengths. Every library
 * is then checked for non-finite numbers and, when it has wavelengths, sorted by them. matchBands
 * later turns the library into an endmember matrix over the scene's usable bands. It resamples
 * linearly when both sides have wavelengths and otherwise picks bands by index. Every failure is a
 * SceneError carrying a short code.
 */
#include "scene/endmember_library.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>

#include "npy.h"
#include "scene/scene_error.h"
#include "scene/scene_metadata.h"
#include "velmar/host/host_arrays.h"

namespace velmar::scene {

namespace {

// Strips spaces, tabs, CR, LF and double quotes from both ends, so the cell "Quartz" in quotes
// becomes Quartz; text made only of those characters gives "".
std::string trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n\"");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n\"") - first + 1);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Succeeds only when strtod consumes the whole non-empty text: "450nm" fails because end stops at
// 'n'. strtod also accepts "nan" and "inf", which requireFinite refuses later.
bool parseNumber(const std::string& text, double& value) {
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return !text.empty() && *end == '\0';
}

std::vector<std::string> splitCsvLine(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream stream(line);
  std::string cell;
  while (std::getline(stream, cell, ',')) cells.push_back(trim(cell));
  // getline yields no field after a final comma, so "400,0.1," would give two cells; this restores
  // the third, empty one.
  if (!line.empty() && line.back() == ',') cells.push_back("");
  return cells;
}

// The units a CSV's first header cell names, as wavelength-unit text.
std::string csvUnits(const std::string& header) {
  // Micrometre markers are tested before "nm". An empty result means the header names no unit and
  // leaves the choice to wavelengthsInNanometres.
  const std::string h = lower(header);
  if (h.find("µm") != std::string::npos || h.find("micro") != std::string::npos ||
      h.find("(um)") != std::string::npos || h.find("_um") != std::string::npos ||
      endsWith(h, " um")) {
    return "micrometers";
  }
  if (h.find("nm") != std::string::npos || h.find("nano") != std::string::npos) {
    return "nanometers";
  }
  return "";
}

// Sorts the library bands by wavelength and refuses repeated wavelengths.
void orderByWavelength(EndmemberLibrary& library, const std::string& path) {
  // Requires wavelengthsNm to hold one value per band and no NaN, because NaN would break
  // std::sort's ordering.
  const int bands = library.bands();
  std::vector<int> order(bands);
  std::iota(order.begin(), order.end(), 0);
  // Sorts band indices rather than values so that each endmember's values can be gathered in the
  // same order. For example, wavelengths {700, 400, 550} give order {1, 2, 0}.
  std::sort(order.begin(), order.end(),
            [&](int a, int b) { return library.wavelengthsNm[a] < library.wavelengthsNm[b]; });
  std::vector<double> wavelengths(bands), spectra(library.spectra.size());
  for (int i = 0; i < bands; ++i) {
    wavelengths[i] = library.wavelengthsNm[order[i]];
    // Equal wavelengths end up adjacent after sorting, so comparing neighbours catches a repeat
    // wherever it stood in the file.
    if (i > 0 && wavelengths[i] == wavelengths[i - 1]) {
      throw SceneError("badLibrary", path + " lists the wavelength " +
                                         std::to_string(wavelengths[i]) + " nm twice");
    }
    for (int e = 0; e < library.count(); ++e) {
      // Column-major: endmember e's value at band i sits at e * bands + i.
      spectra[static_cast<size_t>(e) * bands + i] =
          library.spectra[static_cast<size_t>(e) * bands + order[i]];
    }
  }
  library.wavelengthsNm = std::move(wavelengths);
  library.spectra = std::move(spectra);
}

// Refuses NaN and infinite wavelengths and values: posfit would return
// NaN abundances for them without complaint.
void requireFinite(const EndmemberLibrary& library, const std::string& path) {
  for (double w : library.wavelengthsNm) {
    if (!std::isfinite(w)) {
      throw SceneError("badLibrary", path + " lists a wavelength " + std::to_string(w));
    }
  }
  const int bands = library.bands();
  for (size_t i = 0; i < library.spectra.size(); ++i) {
    if (std::isfinite(library.spectra[i])) continue;
    // In column-major storage, i % bands is the band and i / bands the endmember. With 5 bands, i
    // = 12 is endmember index 2 at band index 2, reported as band 3.
    const int band = static_cast<int>(i % bands);
    throw SceneError("badLibrary",
                     path + ": endmember '" + library.names[i / bands] + "' holds " +
                         std::to_string(library.spectra[i]) + " at " +
                         (library.wavelengthsNm.empty()
                              ? "band " + std::to_string(band + 1)
                              : std::to_string(library.wavelengthsNm[band]) + " nm") +
                         "; every value must be a finite number");
  }
}

EndmemberLibrary readCsv(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw SceneError("notFound", path + ": cannot open");
  EndmemberLibrary library;
  std::vector<double> wavelengths;
  std::vector<std::vector<double>> columns;
  std::string line, units;
  int lineNumber = 0;
  // A header row is recognised only before any name or data row has been seen. After that, a row
  // of text fails as "not a number".
  while (std::getline(file, line)) {
    ++lineNumber;
    // A UTF-8 byte order mark, as spreadsheets write, would make a first
    // row of numbers look like a header.
    if (lineNumber == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    // Blank lines and lines starting with '#' are skipped before splitting, so cells is never
    // empty below.
    if (trim(line).empty() || trim(line)[0] == '#') continue;
    const std::vector<std::string> cells = splitCsvLine(line);
    double first;
    if (library.names.empty() && wavelengths.empty() && !parseNumber(cells[0], first)) {
      units = csvUnits(cells[0]);  // a header row
      library.names.assign(cells.begin() + 1, cells.end());
      continue;
    }
    // The first data row, not the header, fixes the endmember count. A header naming more
    // endmembers than the rows hold is caught at the name check further down.
    if (columns.empty()) columns.resize(cells.size() > 0 ? cells.size() - 1 : 0);
    // Every row must match the first one's width. The columns.empty() test refuses a row with only
    // a wavelength.
    if (cells.size() != columns.size() + 1 || columns.empty()) {
      throw SceneError("badLibrary", path + ":" + std::to_string(lineNumber) + ": " +
                                         std::to_string(cells.size()) + " cells; expected " +
                                         std::to_string(columns.size() + 1) +
                                         " (a wavelength and one value per endmember)");
    }
    for (size_t c = 0; c < cells.size(); ++c) {
      double value;
      if (!parseNumber(cells[c], value)) {
        throw SceneError("badLibrary", path + ":" + std::to_string(lineNumber) + ": '" + cells[c] +
                                           "' is not a number");
      }
      if (c == 0) {
        wavelengths.push_back(value);
      } else {
        columns[c - 1].push_back(value);
      }
    }
  }
  if (wavelengths.empty()) {
    // Also what a file separated by semicolons or tabs comes to: every row
    // is one cell that is not a number.
    throw SceneError("badLibrary", path + " holds no spectra: rows of a wavelength and one value "
                                          "per endmember, separated by commas");
  }
  // Without a header row, endmembers are named "endmember 1", "endmember 2", and so on.
  if (library.names.empty()) {
    for (size_t e = 0; e < columns.size(); ++e) {
      library.names.push_back("endmember " + std::to_string(e + 1));
    }
  }
  if (library.names.size() != columns.size()) {
    throw SceneError("badLibrary", path + ": the header names " +
                                       std::to_string(library.names.size()) +
                                       " endmembers, the rows hold " +
                                       std::to_string(columns.size()));
  }
  // Appending each column whole gives the column-major layout of spectra.
  for (const auto& column : columns) {
    library.spectra.insert(library.spectra.end(), column.begin(), column.end());
  }
  // units is empty when there was no header or the header named no unit.
  library.wavelengthsNm = wavelengthsInNanometres(wavelengths, units);
  return library;
}

EndmemberLibrary readNpyLibrary(const std::string& path) {
  ArrayPtr array;
  try {
    array = npy::readNpy(path);
  } catch (const npy::NpyError& e) {
    // npy failures are reported under the library's badLibrary code.
    throw SceneError("badLibrary", e.what());
  }
  const std::vector<size_t> dims = host::dimensions(array.get());
  const qaClassID type = qaGetClassID(array.get());
  if (dims.size() != 2 || (type != qaDOUBLE_CLASS && type != qaSINGLE_CLASS)) {
    throw SceneError("badLibrary", path + " must hold a float bands x endmembers matrix");
  }
  EndmemberLibrary library;
  const size_t count = dims[0] * dims[1];
  library.spectra.resize(count);
  // Copies the values in the order qaGetData exposes them and treats that order as the
  // column-major spectra layout. dims[1] sets the endmember count, so bands() comes out as
  // dims[0].
  for (size_t i = 0; i < count; ++i) {
    library.spectra[i] = qaGetClassID(array.get()) == qaDOUBLE_CLASS
                             ? static_cast<const double*>(qaGetData(array.get()))[i]
                             : static_cast<const float*>(qaGetData(array.get()))[i];
  }
  // A .npy library has no wavelengths, so matchBands can only pair bands by count.
  for (size_t e = 0; e < dims[1]; ++e) library.names.push_back("endmember " + std::to_string(e + 1));
  return library;
}

// Truncates toward zero (3.7 gives 3). A missing or negative field throws; zero is accepted.
int headerCount(const std::map<std::string, std::string>& fields, const std::string& key,
                const std::string& path) {
  const std::optional<double> value = enviHeaderNumber(fields, key);
  if (!value || *value < 0) {
    throw SceneError("badLibrary", path + ": the header needs a count '" + key + "'");
  }
  return static_cast<int>(*value);
}

// An ENVI spectral library: one spectrum per line (samples = bands).  Read
// here rather than through GDAL, which refuses the spectral-library file type.
EndmemberLibrary readSpectralLibrary(const std::string& requested) {
  std::string path = requested;
  struct stat info;
  // Given lib.hdr, the data file is lib.sli if it exists, otherwise lib with no extension.
  if (endsWith(lower(path), ".hdr")) {
    const std::string stem = path.substr(0, path.size() - 4);
    path = stat((stem + ".sli").c_str(), &info) == 0 ? stem + ".sli" : stem;
  }
  if (stat(path.c_str(), &info) != 0) throw SceneError("notFound", requested + ": no such file");
  // The header is looked for as stem.hdr and then as path.hdr, for example lib.hdr and then
  // lib.sli.hdr.
  const std::string stem = path.substr(0, path.find_last_of('.'));
  std::string header = stem + ".hdr";
  if (stat(header.c_str(), &info) != 0) header = path + ".hdr";
  if (stat(header.c_str(), &info) != 0) {
    throw SceneError("missingHeader", path + " has no ENVI header beside it");
  }
  const auto fields = readEnviHeader(header, "badLibrary");
  // In a spectral library each line is one spectrum, so samples counts the bands and lines counts
  // the endmembers.
  const int bands = headerCount(fields, "samples", header);
  const int count = headerCount(fields, "lines", header);
  const int type = headerCount(fields, "data type", header);
  const long long offset = fields.count("header offset") ? headerCount(fields, "header offset", header) : 0;
  // A byte order of "1" marks big-endian data; the values are byte-reversed below before being
  // reinterpreted.
  const bool bigEndian = fields.count("byte order") && fields.at("byte order") == "1";
  // ENVI type codes as decoded below: 2 is int16, 12 is uint16, 4 is float32 and 5 is float64.
  const size_t width = type == 2 || type == 12 ? 2 : type == 4 ? 4 : type == 5 ? 8 : 0;
  if (width == 0) {
    throw SceneError("badLibrary", header + ": spectral libraries of data type " +
                                       std::to_string(type) + " are not read (2, 4, 5, 12 are)");
  }
  std::ifstream data(path, std::ios::binary);
  std::vector<unsigned char> bytes(static_cast<size_t>(bands) * count * width);
  data.seekg(offset);
  // The read fails when the file holds fewer than bands x count x width bytes after the offset.
  if (!data.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
    throw SceneError("sizeMismatch", path + " is shorter than its header describes");
  }
  EndmemberLibrary library;
  library.spectra.resize(static_cast<size_t>(bands) * count);
  for (size_t i = 0; i < library.spectra.size(); ++i) {
    unsigned char raw[8];
    std::copy_n(bytes.data() + i * width, width, raw);
    if (bigEndian) std::reverse(raw, raw + width);
    double value = 0;
    if (type == 2) { int16_t v; std::memcpy(&v, raw, 2); value = v; }
    if (type == 12) { uint16_t v; std::memcpy(&v, raw, 2); value = v; }
    if (type == 4) { float v; std::memcpy(&v, raw, 4); value = v; }
    if (type == 5) std::memcpy(&value, raw, 8);
    library.spectra[i] = value;  // line (spectrum) by line: already column-major
  }
  if (fields.count("spectra names")) library.names = splitEnviList(fields.at("spectra names"));
  // A names list of the wrong length is replaced by default names rather than refused.
  if (static_cast<int>(library.names.size()) != count) {
    library.names.clear();
    for (int e = 0; e < count; ++e) library.names.push_back("endmember " + std::to_string(e + 1));
  }
  // Without a wavelength field, wavelengthsNm stays empty, so readEndmembers does not sort and
  // matchBands requires equal band counts.
  if (fields.count("wavelength")) {
    const std::vector<double> values = parseNumberList(fields.at("wavelength"), "wavelength");
    if (static_cast<int>(values.size()) != bands) {
      throw SceneError("badLibrary", header + ": " + std::to_string(values.size()) +
                                         " wavelengths for " + std::to_string(bands) + " bands");
    }
    const auto units = fields.find("wavelength units");
    library.wavelengthsNm = wavelengthsInNanometres(values, units == fields.end() ? "" : units->second);
  }
  return library;
}

}  // namespace

EndmemberLibrary readEndmembers(const std::string& path) {
  const std::string name = lower(path);
  EndmemberLibrary library = endsWith(name, ".csv")   ? readCsv(path)
                             : endsWith(name, ".npy") ? readNpyLibrary(path)
                                                      : readSpectralLibrary(path);
  // requireFinite runs before sorting because NaN wavelengths would break the sort's comparisons.
  requireFinite(library, path);
  if (!library.wavelengthsNm.empty()) orderByWavelength(library, path);
  return library;
}

BandMatch matchBands(const EndmemberLibrary& library, const std::vector<double>& sceneWavelengthsNm,
                     const std::vector<bool>& goodBands) {
  const int p = library.count();
  const int libraryBands = library.bands();
  const int sceneBands = static_cast<int>(goodBands.size());
  // Bad bands end up in neither sceneBands nor leftOut; a scene with no good band at all is
  // refused first.
  if (std::find(goodBands.begin(), goodBands.end(), true) == goodBands.end()) {
    throw SceneError("noGoodBands", "every band of the scene is marked bad");
  }
  BandMatch match;
  if (!library.wavelengthsNm.empty() && !sceneWavelengthsNm.empty()) {
    // front and back are the range limits because readEndmembers has sorted the wavelengths.
    const double low = library.wavelengthsNm.front(), high = library.wavelengthsNm.back();
    for (int b = 0; b < sceneBands; ++b) {
      if (!goodBands[b]) continue;
      const double w = sceneWavelengthsNm[b];
      if (w < low || w > high) {
        match.leftOut.push_back(b);
        continue;
      }
      match.sceneBands.push_back(b);
    }
    if (match.sceneBands.empty()) {
      throw SceneError("noOverlap", "the scene's wavelengths (" +
                                        std::to_string(sceneWavelengthsNm.front()) + " to " +
                                        std::to_string(sceneWavelengthsNm.back()) +
                                        " nm) and the library's (" + std::to_string(low) + " to " +
                                        std::to_string(high) + " nm) do not overlap");
    }
    const size_t used = match.sceneBands.size();
    match.endmembers.resize(used * p);
    const std::vector<double>& lw = library.wavelengthsNm;
    for (size_t i = 0; i < used; ++i) {
      const double w = sceneWavelengthsNm[match.sceneBands[i]];
      // Index of the library interval [k, k+1] holding w.
      size_t k = std::upper_bound(lw.begin(), lw.end(), w) - lw.begin();
      k = k == 0 ? 0 : std::min(k - 1, lw.size() >= 2 ? lw.size() - 2 : 0);
      const double t = lw.size() >= 2 ? (w - lw[k]) / (lw[k + 1] - lw[k]) : 0.0;
      for (int e = 0; e < p; ++e) {
        const double* s = library.spectra.data() + static_cast<size_t>(e) * libraryBands;
        // A one-band library has no interval. Its single value is used, and only a scene band at
        // exactly that wavelength passes the range test.
        const double value = lw.size() >= 2 ? s[k] + t * (s[k + 1] - s[k]) : s[0];
        // The result is column-major: used bands x endmembers.
        match.endmembers[static_cast<size_t>(e) * used + i] = value;
      }
    }
  } else {
    if (libraryBands != sceneBands) {
      throw SceneError("bandMismatch",
                       "the library has " + std::to_string(libraryBands) + " bands, the scene " +
                           std::to_string(sceneBands) +
                           "; without wavelengths on both sides the counts must match");
    }
    // Without wavelengths, scene band b is library band b, restricted to the good bands.
    for (int b = 0; b < sceneBands; ++b) {
      if (goodBands[b]) match.sceneBands.push_back(b);
    }
    const size_t used = match.sceneBands.size();
    match.endmembers.resize(used * p);
    for (int e = 0; e < p; ++e) {
      for (size_t i = 0; i < used; ++i) {
        match.endmembers[static_cast<size_t>(e) * used + i] =
            library.spectra[static_cast<size_t>(e) * libraryBands + match.sceneBands[i]];
      }
    }
  }
  // The band count is checked after bands are left out, so overlap that is too narrow fails here
  // rather than in unmixing.
  if (static_cast<int>(match.sceneBands.size()) < p) {
    throw SceneError("tooFewBands", std::to_string(match.sceneBands.size()) +
                                        " scene bands remain for " + std::to_string(p) +
                                        " endmembers; unmixing needs at least as many bands as "
                                        "endmembers");
  }
  return match;
}

}  // namespace velmar::scene
