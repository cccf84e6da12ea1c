// _tf_host_probe: calls graphport.so's "saved_model" export through the
// host loader from Python, so that a test can run the module and velmar.tf
// in one interpreter process.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include "velmar/host/host_arrays.h"
#include "velmar/host/module_loader.h"

namespace {

std::string savedModelJson(const std::string& modulePath, const std::string& file) {
  // Loaded once: graphport.so stays resident after its first load anyway.
  static const std::unique_ptr<velmar::host::Module> module = velmar::host::Module::load(modulePath);
  std::vector<velmar::host::ArrayPtr> inputs;
  inputs.push_back(velmar::host::makeChars("saved_model"));
  inputs.push_back(velmar::host::makeChars(file));
  const auto results = module->call(1, velmar::host::pointers(inputs));
  return velmar::host::text(results.at(0).get());
}

}  // namespace

PYBIND11_MODULE(_tf_host_probe, module) {
  module.def("saved_model_json", &savedModelJson, pybind11::arg("module_path"),
             pybind11::arg("file"));
}
