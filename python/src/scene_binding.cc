// velmar._scene: velmar-scene's tile plan and scene I/O for the package's
// Dask adapters (velmar.dask).  Scenes are read window by window on the
// workers; outputs are created blank (header and data file) so that workers
// can fill them, and staged raw files are converted to GeoTIFF, all through
// the scene library so that files match velmar-scene's own.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "gil_release.h"
#include "scene/no_data_fill.h"
#include "scene/scene_commands.h"
#include "scene/scene_error.h"
#include "scene/scene_reader.h"
#include "scene/scene_writer.h"
#include "scene/signal_rank.h"
#include "scene/tile_plan.h"

namespace py = pybind11;
using velmar::scene::Layout;
using velmar::scene::OutputDescription;
using velmar::scene::SceneError;
using velmar::scene::SceneMetadata;
using velmar::scene::SceneReader;
using velmar::scene::SceneWriter;
using velmar::scene::Window;

namespace {

// The scene writer's temporary files install process-wide SIGINT, SIGTERM
// and SIGHUP handlers that end the process; in an interpreter (or a Dask
// worker, which a nanny stops with SIGTERM) the handlers it had before must
// stay.  Keeps them for the guard's lifetime.
class KeepSignalHandlers {
 public:
  KeepSignalHandlers() {
    for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], nullptr, &saved_[i]);
  }
  ~KeepSignalHandlers() {
    for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &saved_[i], nullptr);
  }
  KeepSignalHandlers(const KeepSignalHandlers&) = delete;
  KeepSignalHandlers& operator=(const KeepSignalHandlers&) = delete;

 private:
  static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, 3> saved_;
};

py::object optionalNumber(const std::optional<double>& value) {
  return value ? py::object(py::float_(*value)) : py::object(py::none());
}

py::dict metadataDict(const SceneMetadata& m) {
  py::dict d;
  d["rows"] = m.rows;
  d["cols"] = m.cols;
  d["bands"] = m.bands;
  d["format"] = m.format;
  d["data_type"] = m.dataType;
  d["interleave"] = m.interleave;
  d["wavelengths"] = m.wavelengths;
  d["wavelength_units"] = m.wavelengthUnits;
  d["fwhm"] = m.fwhm;
  d["band_names"] = m.bandNames;
  d["good_bands"] = m.goodBandIndices();
  d["no_data"] = optionalNumber(m.noData);
  d["scale"] = m.scale;
  d["offset"] = m.offset;
  d["georeferenced"] = m.georeferenced;
  d["geo_transform"] = m.geoTransform;
  d["projection"] = m.projection;
  d["subdatasets"] = m.subdatasets;
  return d;
}

// Output descriptions travel as dicts with the fields' snake_case names.
py::dict descriptionDict(const OutputDescription& d) {
  py::dict out;
  out["rows"] = d.rows;
  out["cols"] = d.cols;
  out["bands"] = d.bands;
  out["data_type"] = d.dataType;
  out["band_names"] = d.bandNames;
  out["wavelengths"] = d.wavelengths;
  out["fwhm"] = d.fwhm;
  out["wavelength_units"] = d.wavelengthUnits;
  out["good_bands"] = d.goodBands;
  out["no_data"] = d.noData;
  out["georeferenced"] = d.georeferenced;
  out["geo_transform"] = d.geoTransform;
  out["projection"] = d.projection;
  return out;
}

OutputDescription descriptionOf(const py::dict& d) {
  OutputDescription out;
  out.rows = d["rows"].cast<int>();
  out.cols = d["cols"].cast<int>();
  out.bands = d["bands"].cast<int>();
  out.dataType = d["data_type"].cast<std::string>();
  out.bandNames = d["band_names"].cast<std::vector<std::string>>();
  out.wavelengths = d["wavelengths"].cast<std::vector<double>>();
  out.fwhm = d["fwhm"].cast<std::vector<double>>();
  out.wavelengthUnits = d["wavelength_units"].cast<std::string>();
  out.goodBands = d["good_bands"].cast<std::vector<bool>>();
  out.noData = d["no_data"].cast<double>();
  out.georeferenced = d["georeferenced"].cast<bool>();
  out.geoTransform = d["geo_transform"].cast<std::array<double, 6>>();
  out.projection = d["projection"].cast<std::string>();
  if (out.rows < 1 || out.cols < 1 || out.bands < 1) {
    throw std::invalid_argument("an output needs at least one row, column and band");
  }
  for (size_t count : {out.bandNames.size(), out.wavelengths.size(), out.fwhm.size(),
                       out.goodBands.size()}) {
    if (count != 0 && count != static_cast<size_t>(out.bands)) {
      throw std::invalid_argument("band metadata must have one entry per band (" +
                                  std::to_string(out.bands) + ") or none");
    }
  }
  if (out.dataType != "Float32" && out.dataType != "Float64") {
    throw std::invalid_argument("data_type must be Float32 or Float64, not " + out.dataType);
  }
  return out;
}

// An open scene read by windows.  Holds the reader; the reader's own rule
// applies (one thread at a time), so each thread keeps its own Scene.
class Scene {
 public:
  explicit Scene(const std::string& path) : reader_(SceneReader::open(path)) {
    reader_->requireBands();
  }

  py::dict metadata() const { return metadataDict(reader_->metadata()); }

  // The output description velmar-scene gives a result of this scene: its
  // size, georeferencing and band metadata, the input's no-data value (NaN
  // when it has none).
  py::dict outputDescription() const {
    const SceneMetadata& m = reader_->metadata();
    OutputDescription d = velmar::scene::describeLike(m);
    d.noData = m.noData ? *m.noData : std::numeric_limits<double>::quiet_NaN();
    return descriptionDict(d);
  }

  // Bands `bands` of the window, scaled, as a C-ordered rows x cols x bands
  // float64 array; every band of a pixel without data (in any of `bands`)
  // is NaN.
  py::array_t<double> read(int row, int col, int rows, int cols, const std::vector<int>& bands) {
    const SceneMetadata& m = reader_->metadata();
    if (row < 0 || col < 0 || rows < 1 || cols < 1 || row + rows > m.rows || col + cols > m.cols) {
      throw std::out_of_range("window (" + std::to_string(row) + ", " + std::to_string(col) +
                              ") + " + std::to_string(rows) + " x " + std::to_string(cols) +
                              " lies outside the scene's " + std::to_string(m.rows) + " x " +
                              std::to_string(m.cols));
    }
    for (int band : bands) {
      if (band < 0 || band >= m.bands) {
        throw std::out_of_range("band " + std::to_string(band) + " is not one of the scene's " +
                                std::to_string(m.bands) + " (0-based)");
      }
    }
    const size_t nBands = bands.size();
    py::array_t<double> out({static_cast<size_t>(rows), static_cast<size_t>(cols), nBands});
    double* values = out.mutable_data();
    velmar::python::withoutGil([&] {
      std::vector<uint8_t> valid;
      // kPixels: one spectrum per pixel, pixels row by row, the C order of
      // a rows x cols x bands array.
      reader_->read(Window{row, col, rows, cols}, bands, Layout::kPixels, values, valid);
      for (size_t p = 0; p < valid.size(); ++p) {
        if (!valid[p]) std::fill_n(values + p * nBands, nBands, std::numeric_limits<double>::quiet_NaN());
      }
    });
    return out;
  }

 private:
  std::unique_ptr<SceneReader> reader_;
};

// Writes an output of `description` at `path` with no values written: an
// ENVI header and a data file GDAL leaves to be filled, at their final
// names (`path` lies in the caller's staging folder).
void createBlank(const std::string& path, const py::dict& description) {
  const OutputDescription d = descriptionOf(description);
  velmar::python::withoutGil([&] {
    KeepSignalHandlers keep;
    std::unique_ptr<SceneWriter> writer = SceneWriter::create(path, d, /*force=*/true);
    writer->commit();
  });
}

// Copies the scene at `source` into a new file at `path` (format by its
// name), in blocks of lines, with `description`.
void copyScene(const std::string& source, const std::string& path, const py::dict& description,
               long long blockValues) {
  const OutputDescription d = descriptionOf(description);
  velmar::python::withoutGil([&] {
    KeepSignalHandlers keep;
    std::unique_ptr<SceneReader> reader = SceneReader::open(source);
    const SceneMetadata& m = reader->metadata();
    if (m.rows != d.rows || m.cols != d.cols || m.bands != d.bands) {
      throw std::invalid_argument("copyScene: the source's size differs from the description's");
    }
    std::unique_ptr<SceneWriter> writer = SceneWriter::create(path, d, /*force=*/true);
    std::vector<int> bands(m.bands);
    for (int b = 0; b < m.bands; ++b) bands[b] = b;
    const long long perLine = static_cast<long long>(m.cols) * m.bands;
    const int lines = static_cast<int>(std::clamp<long long>(blockValues / perLine, 1, m.rows));
    std::vector<double> values;
    std::vector<uint8_t> valid;
    for (const Window& w : velmar::scene::planLineBlocks(m.rows, m.cols, lines)) {
      values.resize(static_cast<size_t>(w.rows) * w.cols * m.bands);
      // Raw values: no-data stays the no-data value it was staged as.
      reader->read(w, bands, Layout::kPixels, values.data(), valid);
      writer->write(w, Layout::kPixels, values.data());
    }
    writer->commit();
  });
}

py::tuple windowTuple(const Window& w) { return py::make_tuple(w.row, w.col, w.rows, w.cols); }

// A tile window (rows, cols, bands) and its mask of pixels with data (rows,
// cols), column-major as the scene library holds them.
using WindowCube = py::array_t<double, py::array::f_style | py::array::forcecast>;
using WindowMask = py::array_t<bool, py::array::f_style | py::array::forcecast>;

// `valid` as the scene library's flags, after checking that it fits `cube`.
std::vector<uint8_t> maskOf(const WindowCube& cube, const WindowMask& valid, const char* function) {
  if (cube.ndim() != 3 || valid.ndim() != 2 || valid.shape(0) != cube.shape(0) ||
      valid.shape(1) != cube.shape(1)) {
    throw py::value_error(std::string(function) +
                          " needs a (rows, cols, bands) cube and a (rows, cols) mask");
  }
  return std::vector<uint8_t>(valid.data(), valid.data() + valid.size());
}

}  // namespace

PYBIND11_MODULE(_scene, m) {
  m.doc() = "velmar-scene's tile plan and scene I/O for velmar.dask.";
  velmar::python::rememberMainThread();

  static py::object sceneError = py::module_::import("velmar._scene_error").attr("SceneError");
  py::register_local_exception_translator([](std::exception_ptr pending) {
    try {
      if (pending) std::rethrow_exception(pending);
    } catch (const SceneError& e) {
      py::object error = sceneError(e.identifier(), e.what());
      PyErr_SetObject(sceneError.ptr(), error.ptr());
    }
  });

  m.attr("DEFAULT_TILE") = velmar::scene::kDefaultTile;
  m.attr("DEFAULT_HALO") = velmar::scene::kDefaultHalo;

  m.def(
      "plan_tiles",
      [](int rows, int cols, int tile, int halo, int minimumEdge) {
        py::list tiles;
        for (const auto& t : velmar::scene::planTiles(rows, cols, tile, halo, minimumEdge)) {
          tiles.append(py::make_tuple(windowTuple(t.core), windowTuple(t.read)));
        }
        return tiles;
      },
      py::arg("rows"), py::arg("cols"), py::arg("tile"), py::arg("halo"), py::arg("minimum_edge"),
      "velmar-scene denoise's tiles: a list of (core, read) windows, each (row, col, rows, cols).");
  m.def(
      "tile_blends",
      [](int rows, int cols, int tile, int halo, int minimumEdge) {
        const std::vector<velmar::scene::Tile> tiles =
            velmar::scene::planTiles(rows, cols, tile, halo, minimumEdge);
        const int blend = velmar::scene::blendWidth(tiles, halo);
        py::list blends;
        for (const auto& t : tiles) {
          const velmar::scene::TileBlend weights(t, rows, cols, blend);
          const velmar::scene::Window& e = weights.extent();
          py::array_t<double> rowWeights(e.rows), colWeights(e.cols);
          for (int r = 0; r < e.rows; ++r) rowWeights.mutable_at(r) = weights.rowWeight(e.row + r);
          for (int c = 0; c < e.cols; ++c) {
            colWeights.mutable_at(c) = weights.columnWeight(e.col + c);
          }
          blends.append(py::make_tuple(windowTuple(e), rowWeights, colWeights));
        }
        return blends;
      },
      py::arg("rows"), py::arg("cols"), py::arg("tile"), py::arg("halo"), py::arg("minimum_edge"),
      "How velmar-scene denoise blends its tiles, in plan_tiles' order: for each tile (extent, "
      "row weights, column weights); its estimate counts over the extent (row, col, rows, cols) "
      "with the outer product of the two weight vectors, and the weights at a pixel add up to 1.");
  m.def(
      "minimum_tile_edge",
      [](int patchSize, int searchRadius) {
        velmar::params::CubecleanSettings settings = velmar::params::cubecleanDefaults();
        settings.patchSize = patchSize;
        settings.searchRadius = searchRadius;
        return velmar::scene::minimumTileEdge(settings);
      },
      py::arg("patch_size"), py::arg("search_radius"),
      "The edge below which velmar-scene merges an edge tile into its neighbour.");
  m.def(
      "signal_rank",
      [](const WindowCube& cube, const WindowMask& valid, double sigma) {
        return velmar::scene::signalRank(cube.data(), maskOf(cube, valid, "signal_rank"),
                                         static_cast<int>(cube.shape(2)), sigma);
      },
      py::arg("cube"), py::arg("valid"), py::arg("sigma"),
      "velmar-scene denoise's count of spectral components of a window above the noise, the "
      "bound of its tiles' first subspace rank.");
  m.def(
      "fill_invalid",
      [](const WindowCube& cube, const WindowMask& valid) {
        const std::vector<uint8_t> mask = maskOf(cube, valid, "fill_invalid");
        py::array_t<double, py::array::f_style> filled({cube.shape(0), cube.shape(1), cube.shape(2)});
        std::copy_n(cube.data(), cube.size(), filled.mutable_data());
        velmar::scene::fillInvalid(filled.mutable_data(), mask, static_cast<int>(cube.shape(2)));
        return filled;
      },
      py::arg("cube"), py::arg("valid"),
      "A float64 Fortran-ordered copy of a window with its pixels without data set as "
      "velmar-scene denoise sets them before each call: the mean spectrum of the others.");
  m.def(
      "output_files",
      [](const std::string& path) {
        const velmar::scene::OutputFiles files = velmar::scene::outputFilesFor(path);
        return py::make_tuple(files.data, files.header);
      },
      py::arg("path"), "(data file, ENVI header or '') of an output named `path`.");

  py::class_<Scene>(m, "Scene", "A scene file open for reading windows (one thread at a time).")
      .def(py::init<const std::string&>(), py::arg("path"))
      .def_property_readonly("metadata", &Scene::metadata)
      .def("output_description", &Scene::outputDescription)
      .def("read", &Scene::read, py::arg("row"), py::arg("col"), py::arg("rows"), py::arg("cols"),
           py::arg("bands"));

  m.def("create_blank", &createBlank, py::arg("path"), py::arg("description"));
  m.def("copy_scene", &copyScene, py::arg("source"), py::arg("path"), py::arg("description"),
        py::arg("block_values") = 2 << 20);
}
