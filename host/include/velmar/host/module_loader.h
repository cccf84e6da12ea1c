// The host side of module calls: loads a module file, checks the array
// interface version it was built for, finds its entry style and calls it.
// Used by velmar-run, the tests and the benchmarks; modules never include it.
#ifndef VELMAR_HOST_MODULE_LOADER_H_
#define VELMAR_HOST_MODULE_LOADER_H_

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "velmar/array_ptr.h"
#include "velmar/qa.h"

namespace velmar::host {

using velmar::ArrayPtr;

// An error raised to the caller of a module: an identifier (possibly empty)
// and a message.
class HostError : public std::runtime_error {
 public:
  HostError(std::string identifier, const std::string& message)
      : std::runtime_error(message), identifier_(std::move(identifier)) {}
  const std::string& identifier() const { return identifier_; }

 private:
  std::string identifier_;
};

// A loaded module.  Owns the library handle and, for object entries, the
// function object; both go at destruction.  Calls are synchronous; calls
// from different threads may overlap, two of the same module included:
// each call's error state is its own (an object entry's sinks live in the
// call, a classic entry's report is kept per thread), and modules change
// process-wide settings only under counting guards.  Load, and destroy,
// while no call of the module is running.
class Module {
 public:
  // Loads the module file at `path`; throws HostError when it cannot be
  // loaded, was built for another array interface, or has no entry.
  static std::unique_ptr<Module> load(const std::string& path);

  // Name (file name without ".so") looked up in the folders of
  // `searchPath` (':'-separated), or a path to a module file when it
  // contains a '/' or ends in ".so".  Throws HostError when not found.
  static std::string locate(const std::string& nameOrPath, const std::string& searchPath);

  // The search path of a command-line front: `folders` (as given with
  // --modules; each must be an existing folder, else HostError), then the
  // folders of VELMAR_MODULE_PATH, then the build's or installation's
  // modules/ folder beside the executable's bin/ folder.
  static std::string commandSearchPath(const std::vector<std::string>& folders);

  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  ~Module();

  // Calls the module with `outputCount` requested results.  Returns the
  // results (at least outputCount of them when outputCount > 0; the first
  // result, when the module gave one, for outputCount 0), or throws
  // HostError with the module's identifier and message.  Inputs stay the
  // caller's.
  std::vector<ArrayPtr> call(int outputCount, const std::vector<const qaArray*>& inputs);

  // Like call, but replaces the contents of `results` with the results, so
  // a caller making many calls can reuse its storage.  Left empty when the
  // call throws.
  void callInto(int outputCount, const std::vector<const qaArray*>& inputs,
                std::vector<ArrayPtr>& results);

  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }

 private:
  struct Entries;
  Module(std::string path, void* library, std::unique_ptr<Entries> entries);
  // callInto's work; may leave some results behind when it throws.
  void collectResults(int outputCount, const std::vector<const qaArray*>& inputs,
                      std::vector<ArrayPtr>& results);

  std::string path_;
  std::string name_;
  void* library_;
  std::unique_ptr<Entries> entries_;
  void* function_ = nullptr;  // the object entry's function object
};

}  // namespace velmar::host

#endif  // VELMAR_HOST_MODULE_LOADER_H_
