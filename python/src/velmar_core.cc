// velmar._core: the compiled half of the Python package.  Binds the module
// registry and call, the thread limit and the cubeclean parameter table;
// the package's Python files build the typed functions on them.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "gil_release.h"
#include "module_call.h"
#include "module_registry.h"
#include "params/cubeclean_params.h"
#include "posfit_fast_path.h"
#include "velmar/host/threads.h"

namespace py = pybind11;
using velmar::host::Module;
using velmar::python::ModuleRegistry;

namespace {

// The settings as {keyword: value}, ints for the integral parameters.
py::dict settingsDict(const velmar::params::CubecleanSettings& settings) {
  // Walks the parameter table in its order and reads each value as a double; integral parameters
  // go out as Python ints, truncated toward zero by the cast (7.0 gives 7), and the rest as
  // floats.
  py::dict d;
  for (const auto& parameter : velmar::params::cubecleanParameters()) {
    const double value = velmar::params::parameterValue(settings, parameter);
    if (parameter.integral) {
      d[parameter.name] = py::int_(static_cast<int>(value));
    } else {
      d[parameter.name] = py::float_(value);
    }
  }
  return d;
}

// Starts from default settings and overwrites every parameter in the table, so the dict needs a
// number under each table name; a dict from cubeclean_defaults has all of them.
velmar::params::CubecleanSettings settingsOf(const py::dict& d) {
  velmar::params::CubecleanSettings settings;
  for (const auto& parameter : velmar::params::cubecleanParameters()) {
    velmar::params::setParameterValue(settings, parameter, d[parameter.name].cast<double>());
  }
  return settings;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "Compiled core of the velmar package (use the functions of velmar).";
  // Runs once, when the module is imported, on the thread doing the import.
  velmar::python::rememberMainThread();

  py::class_<Module>(m, "Module", "A loaded module; velmar.module(name) returns one.")
      .def_property_readonly("name", &Module::name)
      .def_property_readonly("path", &Module::path)
      .def(
          "call",
          [](Module& module, const py::tuple& arguments, int nargout, const py::object& names) {
            return velmar::python::callModule(module, arguments, nargout, names);
          },
          py::arg("arguments"), py::arg("nargout") = 1, py::arg("names") = py::none());

  // The reference policy gives Python the returned Module without taking ownership, so Python
  // never deletes it.
  m.def("module", &velmar::python::loadedModule, py::arg("name"),
        py::return_value_policy::reference);
  m.def("set_module_path",
        [](std::string path) { ModuleRegistry::instance().setSearchPath(std::move(path)); });
  m.def("module_path", [] { return ModuleRegistry::instance().searchPath(); });

  m.def("posfit_function", &velmar::python::posfitFunction, py::arg("general"),
        py::arg("tolerance"), py::arg("doc"));
  m.def("set_thread_limit", &velmar::host::setThreadLimit, py::arg("count"));
  m.def("thread_limit", &velmar::host::threadLimit);

  m.def("cubeclean_parameters", [] {
    py::list rows;
    // One dict per parameter, in table order, whose names are the keys that settingsDict writes
    // and settingsOf reads.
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
        // The dict goes through settingsOf, the schedule is fit to the band count, and
        // settingsDict turns the result back into the same keyword form, so Python can pass it on
        // again.
        return settingsDict(velmar::params::fitRankSchedule(settingsOf(settings), bands));
      },
      py::arg("settings"), py::arg("bands"));
}
