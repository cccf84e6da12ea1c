// What a scene file says about itself besides its values: size, type and
// layout, band metadata (wavelengths, FWHM, names, bad-band list), the
// no-data value, the scale applied on reading and the georeferencing.
// Plain data; any thread may use it.
#ifndef VELMAR_SCENE_SCENE_METADATA_H_
#define VELMAR_SCENE_SCENE_METADATA_H_

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmar::scene {

struct SceneMetadata {
  int rows = 0;
  int cols = 0;
  int bands = 0;
  std::string format;      // "ENVI", "GTiff", "netCDF", "npy", ...
  std::string dataType;    // "Int16", "Float32", ...
  std::string interleave;  // "BSQ", "BIL", "BIP" or "" when the format has none

  std::vector<double> wavelengths;  // one per band as stored, or empty
  std::string wavelengthUnits;      // as the file names them, or ""
  std::vector<double> fwhm;         // same units as the wavelengths, or empty
  std::vector<std::string> bandNames;  // one per band, or empty
  std::vector<bool> goodBands;         // one per band; false for a bad band

  std::optional<double> noData;  // raw value marking pixels without data
  double scale = 1.0;            // values are raw * scale + offset
  double offset = 0.0;

  bool georeferenced = false;
  std::array<double, 6> geoTransform = {0, 1, 0, 0, 0, 1};
  std::string projection;  // WKT, or ""

  std::vector<std::string> subdatasets;  // names of subdatasets, for containers

  int goodBandCount() const;
  std::vector<int> goodBandIndices() const;  // 0-based
};

// The wavelengths in nanometres: converted from micrometres when the units
// say so ("micrometers", "um", "µm", ...), or, when no units are given,
// when every wavelength is below 100 (no sensor band lies below 100 nm).
// Empty when the file has no wavelengths.
std::vector<double> wavelengthsInNanometres(const std::vector<double>& wavelengths,
                                            const std::string& units);

// The fields of the ENVI header file at `path`: "key = value" lines,
// values in braces may span lines; keys lower-cased.  Throws SceneError
// (`reason`) when the file does not start with "ENVI" or leaves a brace open.
std::map<std::string, std::string> readEnviHeader(const std::string& path,
                                                  const std::string& reason);

// The number header field `key` holds; nothing when the field is absent
// or holds anything but one number.
std::optional<double> enviHeaderNumber(const std::map<std::string, std::string>& fields,
                                       const std::string& key);

// Parses an ENVI brace list "{a, b, c}" into its items, trimmed.
std::vector<std::string> splitEnviList(const std::string& text);

// Items of an ENVI brace list as numbers; throws SceneError ("badHeader")
// naming `key` when one is not a number.
std::vector<double> parseNumberList(const std::string& text, const std::string& key);

}  // namespace velmar::scene

#endif  // VELMAR_SCENE_SCENE_METADATA_H_
