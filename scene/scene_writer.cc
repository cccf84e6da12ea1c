/*
 * Creates ENVI or GeoTIFF outputs through GDAL and fills them window by window.
 * SceneWriter::create maps the requested name to final data and header names with outputFilesFor,
 * refuses existing files unless forced, and builds a GdalSceneWriter. That writer creates the
 * dataset at the PendingFile paths and copies the OutputDescription's georeferencing and band
 * metadata into it. write and read move Float64 buffers in any Layout with one RasterIO call, and
 * commit flushes, closes, then publishes the data file before the header; GDAL errors become
 * SceneError "writeFailed".
 */
#include "scene/scene_writer.h"

#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal_priv.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "outputs/output_error.h"
#include "outputs/pending_file.h"
#include "scene/gdal_setup.h"
#include "scene/scene_error.h"

namespace velmar::scene {

namespace {

// Only a dot after the last slash counts, so "dir.v2/name" gives "" and "out/Scene.HDR" gives
// ".hdr".
std::string lowerExtension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// An empty name (a GeoTIFF's header) counts as absent, so create can check both names in one loop.
bool exists(const std::string& path) {
  struct stat info;
  return !path.empty() && stat(path.c_str(), &info) == 0;
}

std::string numberList(const std::vector<double>& values) {
  std::ostringstream out;
  out.precision(10);
  out << "{";
  for (size_t i = 0; i < values.size(); ++i) out << (i ? ", " : "") << values[i];
  out << "}";
  return out.str();
}

// Items are joined as they are, so describe passes band names through enviListItem first.
std::string textList(const std::vector<std::string>& values) {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + values[i];
  return out + "}";
}

// A text as an item of an ENVI list, which ends items at commas and the
// list at a brace: those become semicolons and parentheses.
std::string enviListItem(std::string text) {
  // For example "a{b,c}" becomes "a(b;c)".
  for (char& c : text) c = c == ',' ? ';' : c == '{' ? '(' : c == '}' ? ')' : c;
  return text;
}

// Seventeen significant digits, enough for a double to read back unchanged, against numberList's
// ten.
std::string numberText(double value) {
  std::ostringstream out;
  out.precision(17);
  out << value;
  return out.str();
}

class GdalSceneWriter : public SceneWriter {
 public:
  GdalSceneWriter(OutputFiles files, const OutputDescription& d, bool envi)
      : files_(std::move(files)), envi_(envi), bands_(d.bands) {
    // GDAL creates the file at the PendingFile's path, not at files_.data; commit publishes it
    // under the final name.
    data_ = std::make_unique<outputs::PendingFile>(files_.data);
    if (envi_) {
      // The name GDAL gives the header (SUFFIX=REPLACE, below).
      header_ = std::make_unique<outputs::PendingFile>(
          files_.header, CPLResetExtension(data_->path().c_str(), "hdr"));
    }
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(envi_ ? "ENVI" : "GTiff");
    CPLStringList options;
    // BSQ and BAND interleaving keep each band contiguous; a tiled GeoTIFF suits writes of small
    // windows.
    if (envi_) {
      options.SetNameValue("SUFFIX", "REPLACE");
      options.SetNameValue("INTERLEAVE", "BSQ");
    } else {
      options.SetNameValue("TILED", "YES");
      options.SetNameValue("INTERLEAVE", "BAND");
      options.SetNameValue("BIGTIFF", "IF_SAFER");
    }
    // Any other dataType, even a misspelt one, is written as Float32.
    const GDALDataType type = d.dataType == "Float64" ? GDT_Float64 : GDT_Float32;
    // Cleared so an error left by earlier GDAL calls is not taken for this Create's.
    CPLErrorReset();
    dataset_ = driver->Create(data_->path().c_str(), d.cols, d.rows, d.bands, type, options.List());
    if (dataset_ == nullptr) {
      throw SceneError("writeFailed", files_.data + ": " + lastGdalError("cannot create"));
    }
    // ENVI headers carry the description; keep the final name there.
    const size_t slash = files_.data.find_last_of('/');
    // Only the last component of the final name: "out/abund.img" gives "abund.img".
    dataset_->SetDescription(files_.data.substr(slash == std::string::npos ? 0 : slash + 1).c_str());
    describe(d);
  }

  // Without commit the PendingFiles are never published.
  ~GdalSceneWriter() override {
    if (dataset_ != nullptr) GDALClose(dataset_);
  }

  void write(const Window& w, Layout layout, const double* values) override {
    // RasterIO takes a non-const buffer either way; with GF_Write it only reads from it.
    transfer(GF_Write, w, layout, const_cast<double*>(values));
  }

  void read(const Window& w, Layout layout, double* values) override {
    transfer(GF_Read, w, layout, values);
  }

  void commit() override {
    // FlushCache and GDALClose report write failures only through the CPL error state, hence the
    // reset and a check after each; dataset_ is nulled before the second check so the destructor
    // cannot close it again.
    CPLErrorReset();
    dataset_->FlushCache();
    if (CPLGetLastErrorType() >= CE_Failure) fail();
    GDALClose(dataset_);
    dataset_ = nullptr;
    if (CPLGetLastErrorType() >= CE_Failure) fail();
    // The data first: until the header arrives an ENVI output is incomplete.
    try {
      data_->publish();
      if (header_) header_->publish();
    } catch (const outputs::OutputError& e) {
      // Publishing errors are rethrown as SceneError so callers catch one type.
      throw SceneError("writeFailed", e.what());
    }
  }

 private:
  void transfer(GDALRWFlag direction, const Window& w, Layout layout, double* values) {
    // The strides let one call move all bands_ bands of the window between the double buffer and
    // the file, whatever the layout.
    const BufferSpacing spacing = bufferSpacing(layout, w, bands_, sizeof(double));
    CPLErrorReset();
    const CPLErr status = dataset_->RasterIO(direction, w.col, w.row, w.cols, w.rows, values,
                                             w.cols, w.rows, GDT_Float64, bands_, nullptr,
                                             spacing.pixel, spacing.line, spacing.band, nullptr);
    // Both the status and the error state are checked, so an error GDAL only records also fails
    // the write.
    if (status != CE_None || CPLGetLastErrorType() >= CE_Failure) fail();
  }

  [[noreturn]] void fail() {
    throw SceneError("writeFailed", "writing " + files_.data + " failed (disk full?): " +
                                        lastGdalError("write error"));
  }

  // Taken by value so the ENVI rewriting of band names leaves the caller's description alone.
  void describe(OutputDescription d) {
    if (envi_) {
      for (std::string& name : d.bandNames) name = enviListItem(name);
    }
    if (d.georeferenced) {
      double transform[6];
      std::copy(d.geoTransform.begin(), d.geoTransform.end(), transform);
      dataset_->SetGeoTransform(transform);
      if (!d.projection.empty()) dataset_->SetProjection(d.projection.c_str());
    }
    for (int b = 0; b < d.bands; ++b) {
      GDALRasterBand* band = dataset_->GetRasterBand(b + 1);
      // Every band gets the same value, which may be NaN.
      band->SetNoDataValue(d.noData);
      if (!d.bandNames.empty()) band->SetDescription(d.bandNames[b].c_str());
      // GeoTIFF carries band metadata per band; ENVI gets the same as header lists in the "ENVI"
      // domain below.
      if (!envi_) {
        if (!d.wavelengths.empty()) {
          band->SetMetadataItem("wavelength", numberText(d.wavelengths[b]).c_str());
        }
        if (!d.fwhm.empty()) band->SetMetadataItem("fwhm", numberText(d.fwhm[b]).c_str());
        if (!d.wavelengthUnits.empty()) {
          band->SetMetadataItem("wavelength_units", d.wavelengthUnits.c_str());
        }
        if (!d.goodBands.empty()) band->SetMetadataItem("bbl", d.goodBands[b] ? "1" : "0");
      }
    }
    if (envi_) {
      if (!d.wavelengths.empty()) {
        dataset_->SetMetadataItem("wavelength", numberList(d.wavelengths).c_str(), "ENVI");
      }
      if (!d.fwhm.empty()) dataset_->SetMetadataItem("fwhm", numberList(d.fwhm).c_str(), "ENVI");
      if (!d.wavelengthUnits.empty()) {
        dataset_->SetMetadataItem("wavelength_units", d.wavelengthUnits.c_str(), "ENVI");
      }
      if (!d.bandNames.empty()) {
        dataset_->SetMetadataItem("band_names", textList(d.bandNames).c_str(), "ENVI");
      }
      dataset_->SetMetadataItem("data_ignore_value", numberText(d.noData).c_str(), "ENVI");
      if (!d.goodBands.empty()) {
        // The flags become 1 and 0 so numberList can print them.
        const std::vector<double> flags(d.goodBands.begin(), d.goodBands.end());
        dataset_->SetMetadataItem("bbl", numberList(flags).c_str(), "ENVI");
      }
    }
  }

  OutputFiles files_;
  bool envi_;
  int bands_;
  std::unique_ptr<outputs::PendingFile> data_;
  std::unique_ptr<outputs::PendingFile> header_;
  GDALDataset* dataset_ = nullptr;
};

}  // namespace

// dataType and noData keep their defaults; callers set them.
OutputDescription describeLike(const SceneMetadata& input) {
  OutputDescription d;
  d.rows = input.rows;
  d.cols = input.cols;
  d.bands = input.bands;
  d.bandNames = input.bandNames;
  d.wavelengths = input.wavelengths;
  d.fwhm = input.fwhm;
  d.wavelengthUnits = input.wavelengthUnits;
  // Copied only when some band is bad, so an all-good input writes no bbl.
  if (input.goodBandCount() < input.bands) d.goodBands = input.goodBands;
  d.georeferenced = input.georeferenced;
  d.geoTransform = input.geoTransform;
  d.projection = input.projection;
  return d;
}

OutputFiles outputFilesFor(const std::string& path) {
  const std::string ext = lowerExtension(path);
  const std::string stem = path.substr(0, path.size() - ext.size());
  // .hdr and .img name the same pair: "x.HDR" gives "x.img" and "x.hdr", the stem keeping its
  // case.
  if (ext == ".hdr" || ext == ".img") return {stem + ".img", stem + ".hdr"};
  if (ext == ".tif" || ext == ".tiff") return {path, ""};
  throw SceneError("badOutputName", path + ": name the output .hdr or .img (ENVI) or .tif "
                                           "(GeoTIFF)");
}

bool sameOutput(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  // weakly_canonical also normalises names of files not yet written, so two new outputs still
  // compare.
  return fs::weakly_canonical(outputFilesFor(a).data) ==
         fs::weakly_canonical(outputFilesFor(b).data);
}

std::unique_ptr<SceneWriter> SceneWriter::create(const std::string& path,
                                                 const OutputDescription& description,
                                                 bool force) {
  initialiseGdal();
  OutputFiles files = outputFilesFor(path);
  if (!force) {
    // With force false, a leftover header alone is enough to refuse.
    for (const std::string& name : {files.data, files.header}) {
      if (exists(name)) {
        throw SceneError("exists", name + " exists; use --force to overwrite it");
      }
    }
  }
  // An output is ENVI exactly when it has a header name.
  const bool envi = !files.header.empty();
  return std::make_unique<GdalSceneWriter>(std::move(files), description, envi);
}

}  // namespace velmar::scene
