// The modules the Python package has loaded, by name.  Modules are looked up
// in a ':'-separated folder list set by the package at import, loaded on
// first use and kept for the life of the process (Python never unloads an
// extension, and TBB's and OpenBLAS's worker threads may still sleep in
// them at exit).  Any thread may call; loading is serialised.
#ifndef VELMAR_PYTHON_MODULE_REGISTRY_H_
#define VELMAR_PYTHON_MODULE_REGISTRY_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "velmar/host/module_loader.h"

namespace velmar::python {

class ModuleRegistry {
 public:
  static ModuleRegistry& instance();

  void setSearchPath(std::string path);
  std::string searchPath() const;

  // The module named `nameOrPath` (or at that path), loading it on first
  // use; throws host::HostError when it cannot be found or loaded.
  host::Module& get(const std::string& nameOrPath);

 private:
  ModuleRegistry() = default;

  mutable std::mutex mutex_;
  std::string searchPath_;
  std::map<std::string, std::unique_ptr<host::Module>> modules_;
};

}  // namespace velmar::python

#endif  // VELMAR_PYTHON_MODULE_REGISTRY_H_
