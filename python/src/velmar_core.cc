// velmar._core: the compiled half of the Python package.  Binds the module
// registry and call, the thread limit and the cubeclean parameter table;
// the package's Python files build the typed functions on them.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "module_call.h"
#include "module_registry.h"
#include "params/cubeclean_params.h"
#include "posfit_fast_path.h"
#include "velmar/host_threads.h"

namespace py = pybind11;
using velmar::host::Module;
using velmar::python::ModuleRegistry;

namespace {

py::dict settingsDict(const velmar::params::CubecleanSettings& s) {
  py::dict d;
  d["patch_size"] = s.patchSize;
  d["search_radius"] = s.searchRadius;
  d["grid_step"] = s.gridStep;
  d["iterations"] = s.iterations;
  d["subspace_rank"] = s.subspaceRank;
  d["group_size"] = s.groupSize;
  d["weight"] = s.weight;
  d["noise_scale"] = s.noiseScale;
  return d;
}

velmar::params::CubecleanSettings settingsOf(const py::dict& d) {
  velmar::params::CubecleanSettings s;
  s.patchSize = d["patch_size"].cast<int>();
  s.searchRadius = d["search_radius"].cast<int>();
  s.gridStep = d["grid_step"].cast<int>();
  s.iterations = d["iterations"].cast<int>();
  s.subspaceRank = d["subspace_rank"].cast<int>();
  s.groupSize = d["group_size"].cast<int>();
  s.weight = d["weight"].cast<double>();
  s.noiseScale = d["noise_scale"].cast<double>();
  return s;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "Compiled core of the velmar package (use the functions of velmar).";

  py::class_<Module>(m, "Module", "A loaded module; velmar.module(name) returns one.")
      .def_property_readonly("name", &Module::name)
      .def_property_readonly("path", &Module::path)
      .def(
          "call",
          [](Module& module, const py::tuple& arguments, int nargout, const py::object& names) {
            return velmar::python::callModule(module, arguments, nargout, names);
          },
          py::arg("arguments"), py::arg("nargout") = 1, py::arg("names") = py::none());

  m.def(
      "module",
      [](const std::string& name) -> Module& {
        try {
          return ModuleRegistry::instance().get(name);
        } catch (const velmar::host::HostError& e) {
          velmar::python::raiseModuleError(e);
        }
      },
      py::arg("name"), py::return_value_policy::reference);
  m.def("set_module_path",
        [](std::string path) { ModuleRegistry::instance().setSearchPath(std::move(path)); });
  m.def("module_path", [] { return ModuleRegistry::instance().searchPath(); });

  m.def("posfit_fast_path", &velmar::python::posfitFastPath, py::arg("A"), py::arg("b"),
        py::arg("tol"));
  m.def("set_thread_limit", &velmar::host::setThreadLimit, py::arg("count"));
  m.def("thread_limit", &velmar::host::threadLimit);

  m.def("cubeclean_parameters", [] {
    py::list rows;
    for (const auto& p : velmar::params::cubecleanParameters()) {
      py::dict row;
      row["name"] = p.name;
      row["default"] = p.defaultValue;
      row["minimum"] = p.minimum;
      row["integral"] = p.integral;
      row["unit"] = p.unit;
      row["meaning"] = p.meaning;
      rows.append(row);
    }
    return rows;
  });
  m.def("cubeclean_defaults", [] { return settingsDict(velmar::params::cubecleanDefaults()); });
  m.def(
      "fit_rank_schedule",
      [](const py::dict& settings, int bands) {
        return settingsDict(velmar::params::fitRankSchedule(settingsOf(settings), bands));
      },
      py::arg("settings"), py::arg("bands"));
}
