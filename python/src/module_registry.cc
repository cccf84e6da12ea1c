/*
 * Maps each requested name or path to its loaded module, with one mutex guarding both that map and
 * the search path.
 */
#include "module_registry.h"

#include <utility>

namespace velmar::python {

ModuleRegistry& ModuleRegistry::instance() {
  // Never destroyed: see the class comment.
  static ModuleRegistry* registry = new ModuleRegistry;
  return *registry;
}

void ModuleRegistry::setSearchPath(std::string path) {
  std::lock_guard<std::mutex> lock(mutex_);
  searchPath_ = std::move(path);
}

std::string ModuleRegistry::searchPath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return searchPath_;
}

host::Module& ModuleRegistry::get(const std::string& nameOrPath) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = modules_.find(nameOrPath);
  if (found != modules_.end()) return *found->second;
  // Loads under the lock, so a new name is loaded once; a throw leaves the map unchanged and the
  // next call retries.
  auto module = host::Module::load(host::Module::locate(nameOrPath, searchPath_));
  return *modules_.emplace(nameOrPath, std::move(module)).first->second;
}

}  // namespace velmar::python
