// Scene files through GDAL.  ENVI header fields come from GDAL's "ENVI"
// metadata domain; other formats give wavelengths as band metadata and the
// scale as the band's scale and offset.
#include <cpl_conv.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iomanip>
#include <map>
#include <optional>
#include <sstream>

#include "scene/gdal_setup.h"
#include "scene/scene_error.h"
#include "scene/scene_formats.h"

namespace velmar::scene {

namespace {

// Lets a unique_ptr close the dataset with GDALClose on every exit, including the SceneErrors
// thrown while openGdalScene reads metadata.
struct DatasetCloser {
  void operator()(GDALDataset* dataset) const { GDALClose(dataset); }
};
using DatasetPtr = std::unique_ptr<GDALDataset, DatasetCloser>;

bool fileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A dot counts only after the last slash, so "run.v2/scene" has no extension. The result keeps the
// dot and is lowercased: "a/B.HDR" gives ".hdr".
std::string extension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return lower(path.substr(dot));
}

std::string stem(const std::string& path) {
  const std::string ext = extension(path);
  // Removes as many characters as the extension has, keeping the original case: "a/B.HDR" gives
  // "a/B".
  return path.substr(0, path.size() - ext.size());
}

// Extensions of raw data files that need an ENVI header beside them.
bool isRawDataName(const std::string& path) {
  static const char* const kRaw[] = {".img", ".dat", ".bsq", ".bil", ".bip", ".raw", ".sli"};
  const std::string ext = extension(path);
  return std::any_of(std::begin(kRaw), std::end(kRaw), [&](const char* e) { return ext == e; });
}

// The data file an ENVI header describes: the header's name without
// ".hdr", or with one of the usual data extensions.
std::string dataFileOfHeader(const std::string& header) {
  const std::string base = stem(header);
  for (const char* ext : {"", ".img", ".dat", ".bsq", ".bil", ".bip", ".raw", ".sli"}) {
    if (fileExists(base + ext)) return base + ext;
  }
  throw SceneError("missingData", "no data file found for the header " + header + " (tried " +
                                      base + " with no extension and with .img, .dat, .bsq, "
                                      ".bil, .bip, .raw, .sli)");
}

std::string enviItem(GDALDataset& dataset, const char* key) {
  const char* value = dataset.GetMetadataItem(key, "ENVI");
  // An absent item comes back as "", which every caller treats as "not given".
  return value != nullptr ? value : "";
}

// Header and data disagree when the data file is shorter than the header's
// offset plus the size it declares.
void checkEnviSize(const std::string& dataPath, long long rows, long long cols, long long bands,
                   GDALDataType type, long long offset) {
  // In double: a header's counts may multiply past 64 bits.
  const double bytes = static_cast<double>(rows) * cols * bands * GDALGetDataTypeSizeBytes(type);
  // Fixed notation with no decimals makes a large byte count print as a whole number rather than
  // in exponent form.
  std::ostringstream needed;
  needed << std::fixed << std::setprecision(0) << offset + bytes;
  VSIStatBufL info;
  // When the data file cannot be statted, no size check is made.
  if (VSIStatL(dataPath.c_str(), &info) != 0) return;
  // Example: 100 lines x 200 samples x 50 bands of 2-byte Int16 need 2,000,000 bytes plus the
  // offset.
  if (static_cast<double>(info.st_size) < offset + bytes) {
    throw SceneError("sizeMismatch",
                     dataPath + " holds " + std::to_string(info.st_size) +
                         " bytes, but its header describes " + std::to_string(cols) +
                         " samples x " + std::to_string(rows) + " lines x " +
                         std::to_string(bands) + " bands of " + GDALGetDataTypeName(type) +
                         " after a " + std::to_string(offset) + "-byte offset (" +
                         needed.str() + " bytes)");
  }
}

// Takes the data type from band 1, so it requires at least one band; an absent header offset
// counts as 0.
void checkEnviSize(GDALDataset& dataset, const std::string& dataPath, const SceneMetadata& m) {
  const std::string offsetText = enviItem(dataset, "header_offset");
  checkEnviSize(dataPath, m.rows, m.cols, m.bands,
                dataset.GetRasterBand(1)->GetRasterDataType(),
                offsetText.empty() ? 0 : std::atoll(offsetText.c_str()));
}

// The same check from the header alone, for a data file GDAL would not
// open: it refuses one far shorter than its header describes ("Image file
// is too small") or empty.
void checkEnviSizeFromHeader(const std::string& dataPath) {
  // Looks for stem.hdr and then path.hdr; with neither there is nothing to check, and GDAL's own
  // reason is reported.
  std::string header = stem(dataPath) + ".hdr";
  if (!fileExists(header)) header = dataPath + ".hdr";
  if (!fileExists(header)) return;
  std::map<std::string, std::string> fields;
  try {
    fields = readEnviHeader(header, "badHeader");
  } catch (const SceneError&) {
    return;  // another format's .hdr: GDAL's own reason stands
  }
  // ENVI data type codes and the GDAL types they hold.
  static const std::map<std::string, GDALDataType> kTypes = {
      {"1", GDT_Byte},     {"2", GDT_Int16},   {"3", GDT_Int32},   {"4", GDT_Float32},
      {"5", GDT_Float64},  {"6", GDT_CFloat32}, {"9", GDT_CFloat64}, {"12", GDT_UInt16},
      {"13", GDT_UInt32},  {"14", GDT_Int64},  {"15", GDT_UInt64}};
  // A missing count becomes -1. That makes the offset clamp to 0 and the other counts fail the
  // positivity test below.
  auto count = [&](const char* key) -> long long {
    return static_cast<long long>(enviHeaderNumber(fields, key).value_or(-1));
  };
  const auto type = fields.find("data type");
  const long long rows = count("lines"), cols = count("samples"), bands = count("bands");
  const long long offset = std::max(0LL, count("header offset"));
  // With an unknown data type or a missing or non-positive size, the size cannot be computed, so
  // the check is skipped.
  if (type == fields.end() || !kTypes.count(type->second) || rows <= 0 || cols <= 0 || bands <= 0) {
    return;
  }
  checkEnviSize(dataPath, rows, cols, bands, kTypes.at(type->second), offset);
}

// A header field holding one number; badHeader when it holds anything else.
double enviNumber(const std::string& text, const std::string& key) {
  // Accepts only text that parses to exactly one number; a list of several is refused.
  const std::vector<double> values = parseNumberList(text, key);
  if (values.size() != 1) {
    throw SceneError("badHeader", "'" + key + "' must hold one number; it is " + text);
  }
  return values[0];
}

void readEnviMetadata(GDALDataset& dataset, SceneMetadata& m) {
  m.interleave = lower(enviItem(dataset, "interleave"));
  // Together with the lower() above, this uppercases the interleave: "bsq" becomes "BSQ".
  for (char& c : m.interleave) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string wavelength = enviItem(dataset, "wavelength");
  if (!wavelength.empty()) m.wavelengths = parseNumberList(wavelength, "wavelength");
  m.wavelengthUnits = enviItem(dataset, "wavelength_units");
  const std::string fwhm = enviItem(dataset, "fwhm");
  if (!fwhm.empty()) m.fwhm = parseNumberList(fwhm, "fwhm");
  const std::string names = enviItem(dataset, "band_names");
  if (!names.empty()) m.bandNames = splitEnviList(names);
  const std::string bbl = enviItem(dataset, "bbl");
  if (!bbl.empty()) {
    const std::vector<double> flags = parseNumberList(bbl, "bbl");
    if (static_cast<int>(flags.size()) != m.bands) {
      throw SceneError("badHeader", "'bbl' lists " + std::to_string(flags.size()) +
                                        " bands; the scene has " + std::to_string(m.bands));
    }
    // bbl must give one flag per band; any nonzero flag marks a band good.
    for (int b = 0; b < m.bands; ++b) m.goodBands[b] = flags[b] != 0;
  }
  // GDAL reads the no-data value with atof, which takes text for 0.
  const std::string ignore = enviItem(dataset, "data_ignore_value");
  // This header value replaces the band no-data value GDAL reported earlier in openGdalScene.
  if (!ignore.empty()) m.noData = enviNumber(ignore, "data ignore value");
  const std::string factor = enviItem(dataset, "reflectance_scale_factor");
  if (!factor.empty()) {
    const double value = enviNumber(factor, "reflectance scale factor");
    // The negated test also refuses NaN.
    if (!(value > 0)) {
      throw SceneError("badHeader", "'reflectance scale factor' must be positive; it is " + factor);
    }
    // Stored as a multiplier on raw values: a factor of 10000 gives a scale of 0.0001, so a raw
    // 5000 reads as 0.5.
    m.scale = 1.0 / value;
  }
  for (std::vector<double>* list : {&m.wavelengths, &m.fwhm}) {
    if (!list->empty() && static_cast<int>(list->size()) != m.bands) {
      throw SceneError("badHeader", "the header lists " + std::to_string(list->size()) +
                                        " wavelengths or FWHM values for " +
                                        std::to_string(m.bands) + " bands");
    }
  }
  // Band names of the wrong length are dropped rather than refused.
  if (!m.bandNames.empty() && static_cast<int>(m.bandNames.size()) != m.bands) m.bandNames.clear();
}

// Band metadata of other formats: "wavelength"/"fwhm" items (as velmar-scene
// writes them to GeoTIFF) and the band descriptions as names.
void readBandMetadata(GDALDataset& dataset, SceneMetadata& m) {
  std::vector<double> wavelengths, fwhm;
  std::vector<std::string> names;
  for (int b = 1; b <= m.bands; ++b) {
    GDALRasterBand* band = dataset.GetRasterBand(b);
    // atof gives 0 for text that is not a number.
    if (const char* w = band->GetMetadataItem("wavelength")) wavelengths.push_back(std::atof(w));
    if (const char* f = band->GetMetadataItem("fwhm")) fwhm.push_back(std::atof(f));
    // When bands disagree on units, the last band's value is kept.
    if (const char* u = band->GetMetadataItem("wavelength_units")) m.wavelengthUnits = u;
    if (const char* bad = band->GetMetadataItem("bbl")) m.goodBands[b - 1] = std::atof(bad) != 0;
    names.push_back(band->GetDescription());
  }
  // A list is kept only when every band supplied an item.
  if (static_cast<int>(wavelengths.size()) == m.bands) m.wavelengths = wavelengths;
  if (static_cast<int>(fwhm.size()) == m.bands) m.fwhm = fwhm;
  // Descriptions are kept as names when at least one band has one.
  if (std::any_of(names.begin(), names.end(), [](const std::string& n) { return !n.empty(); })) {
    m.bandNames = names;
  }
  // One scale and offset apply to every band; a file whose bands differ is
  // refused rather than read with the first band's.
  for (int b = 1; b <= m.bands; ++b) {
    GDALRasterBand* band = dataset.GetRasterBand(b);
    const double scale = band->GetScale();  // 1 and 0 when not set
    const double offset = band->GetOffset();
    if (b == 1) {
      m.scale = scale;
      m.offset = offset;
    } else if (scale != m.scale || offset != m.offset) {
      throw SceneError("unsupportedScale",
                       std::string(dataset.GetDescription()) + ": band " + std::to_string(b) +
                           " is scaled as raw x " + std::to_string(scale) +
                           " + " + std::to_string(offset) + ", band 1 as raw x " +
                           std::to_string(m.scale) + " + " + std::to_string(m.offset) +
                           "; velmar-scene applies one scale to every band (unscale the file "
                           "first, e.g. with gdal_translate -unscale -ot Float32)");
    }
  }
  const char* interleave = dataset.GetMetadataItem("INTERLEAVE", "IMAGE_STRUCTURE");
  if (interleave != nullptr) {
    const std::string text = interleave;
    // GDAL's BAND, LINE and PIXEL map to BSQ, BIL and BIP; any other value leaves the interleave
    // empty.
    m.interleave = text == "BAND" ? "BSQ" : text == "LINE" ? "BIL" : text == "PIXEL" ? "BIP" : "";
  }
}

// Serves SceneReaderBase's raw reads through RasterIO on the dataset it owns. Windows are read at
// full resolution, with no resampling.
class GdalSceneReader : public SceneReaderBase {
 public:
  GdalSceneReader(std::string path, SceneMetadata metadata, DatasetPtr dataset)
      : SceneReaderBase(std::move(path), std::move(metadata)), dataset_(std::move(dataset)) {}

 protected:
  void readRaw(const Window& w, const std::vector<int>& bands, Layout layout,
               double* out) override {
    // GDAL converts the file's type to double as it reads.
    rasterIo(w, bands, out, GDT_Float64, layout);
  }

  // Planes in the file's type when it is float32.  A band-sequential raw
  // file's planes are read straight into the buffer (GDAL's "one big read"),
  // not line by line through GDAL's block cache and a copy out of it.
  void readRawPlanes(const Window& w, const std::vector<int>& bands, BandPlanes& planes) override {
    // The option applies only while directRead lives, that is, until this method returns. The true
    // flag leaves a value the user already set in place.
    std::optional<CPLConfigOptionSetter> directRead;
    if (metadata().interleave == "BSQ") directRead.emplace("GDAL_ONE_BIG_READ", "YES", true);
    // Types other than Float32 go through SceneReader's generic plane reading.
    if (metadata().dataType != "Float32") {
      SceneReader::readRawPlanes(w, bands, planes);
      return;
    }
    const size_t pixels = static_cast<size_t>(w.rows) * w.cols;
    // holdFloats provides room for one float plane of w.rows x w.cols values per requested band.
    rasterIo(w, bands, planes.holdFloats(bands.size(), pixels), GDT_Float32, Layout::kPlanes);
  }

 private:
  void rasterIo(const Window& w, const std::vector<int>& bands, void* out, GDALDataType type,
                Layout layout) {
    std::vector<int> bandMap;
    // GDAL numbers bands from 1; callers use 0-based indices.
    for (int b : bands) bandMap.push_back(b + 1);
    const BufferSpacing spacing = bufferSpacing(layout, w, static_cast<int>(bands.size()),
                                                GDALGetDataTypeSizeBytes(type));
    // Clears earlier errors so that lastGdalError reports this read's failure.
    CPLErrorReset();
    const CPLErr status = dataset_->RasterIO(
        GF_Read, w.col, w.row, w.cols, w.rows, out, w.cols, w.rows, type,
        static_cast<int>(bands.size()), bandMap.data(), spacing.pixel, spacing.line, spacing.band,
        nullptr);
    if (status != CE_None) {
      throw SceneError("readFailed", path() + ": " + lastGdalError("read failed"));
    }
  }

  DatasetPtr dataset_;
};

}  // namespace

std::unique_ptr<SceneReader> openGdalScene(const std::string& requested) {
  initialiseGdal();
  std::string path = requested;
  // Subdataset names such as NETCDF:file:variable are not paths, so the existence and header
  // checks below are skipped for them.
  const bool container = requested.find(':') != std::string::npos &&
                         (requested.rfind("NETCDF:", 0) == 0 || requested.rfind("HDF5:", 0) == 0 ||
                          requested.rfind("HDF4_", 0) == 0);
  if (!container) {
    // A header is opened through its data file; dataFileOfHeader throws missingData when none
    // exists.
    if (extension(path) == ".hdr") {
      if (!fileExists(path)) throw SceneError("notFound", path + ": no such file");
      path = dataFileOfHeader(path);
    } else if (!fileExists(path)) {
      throw SceneError("notFound", path + ": no such file");
    } else if (isRawDataName(path) && !fileExists(stem(path) + ".hdr") &&
               !fileExists(path + ".hdr")) {
      throw SceneError("missingHeader", path + " has no ENVI header beside it (looked for " +
                                            stem(path) + ".hdr and " + path + ".hdr)");
    }
  }
  CPLErrorReset();
  DatasetPtr dataset(static_cast<GDALDataset*>(
      GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr)));
  if (!dataset) {
    const std::string reason = lastGdalError("not a raster file GDAL reads");
    // For a short or empty ENVI file, this can replace GDAL's reason with a sizeMismatch that
    // gives the byte counts.
    if (!container) checkEnviSizeFromHeader(path);
    throw SceneError("unreadable", path + ": " + reason);
  }
  SceneMetadata m;
  m.format = dataset->GetDriver()->GetDescription();
  m.rows = dataset->GetRasterYSize();
  m.cols = dataset->GetRasterXSize();
  m.bands = dataset->GetRasterCount();
  // Every band starts out good; only bbl metadata marks bands bad.
  m.goodBands.assign(m.bands, true);
  char** subdatasets = dataset->GetMetadata("SUBDATASETS");
  for (int i = 0; subdatasets != nullptr && subdatasets[i] != nullptr; ++i) {
    const std::string item = subdatasets[i];
    const size_t eq = item.find('=');
    // Only SUBDATASET_n_NAME entries are kept, each as the text after '='; the _DESC entries are
    // skipped.
    if (item.find("_NAME=") != std::string::npos) m.subdatasets.push_back(item.substr(eq + 1));
  }
  // A dataset with no bands, such as a container listing only subdatasets, skips the type and band
  // metadata.
  if (m.bands > 0) {
    const GDALDataType type = dataset->GetRasterBand(1)->GetRasterDataType();
    m.dataType = GDALGetDataTypeName(type);
    if (GDALDataTypeIsComplex(type) || type == GDT_Unknown) {
      throw SceneError("unsupportedType", path + " holds " + m.dataType +
                                              " values; velmar-scene reads real integer and "
                                              "floating-point data only");
    }
    int hasNoData = 0;
    // Band 1's no-data value stands for every band.
    const double noData = dataset->GetRasterBand(1)->GetNoDataValue(&hasNoData);
    if (hasNoData) m.noData = noData;
    if (m.format == "ENVI") {
      readEnviMetadata(*dataset, m);
      checkEnviSize(*dataset, path, m);
    } else {
      readBandMetadata(*dataset, m);
    }
  }
  double transform[6];
  if (dataset->GetGeoTransform(transform) == CE_None) {
    std::copy(transform, transform + 6, m.geoTransform.begin());
    m.georeferenced = true;
  }
  if (const char* wkt = dataset->GetProjectionRef()) m.projection = wkt;
  // A projection alone also marks the scene as georeferenced, even without a geotransform.
  if (!m.projection.empty()) m.georeferenced = true;
  return std::make_unique<GdalSceneReader>(path, std::move(m), std::move(dataset));
}

}  // namespace velmar::scene
