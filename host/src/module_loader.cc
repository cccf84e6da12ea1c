/*
 * Loads a native module with dlopen, checks its declared array-interface version, and binds it to
 * one of two calling styles: a classic entry that fills a pointer array and reports errors through
 * qaReportError, or an object entry whose function object is created at load time and is handed
 * sinks for errors and results. Module::locate and commandSearchPath find the file before load;
 * call and callInto run the entry and check the outputs. The destructor destroys any function
 * object before closing the library. Failures surface as HostError with an identifier and a
 * message.
 */
#include "velmar/host/module_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "pending_error.h"
#include "velmar/module/qex.h"

namespace velmar::host {

// The module's resolved symbols; the object entry counts only when create, adapter and destroy
// were all found, and classic is used whenever it is present.
struct Module::Entries {
  qexFunctionFn classic = nullptr;
  qexCreateQexFunctionFn create = nullptr;
  qexFunctionAdapterFn adapter = nullptr;
  qexDestroyQexFunctionFn destroy = nullptr;
};

namespace {

// File name without folders and without a trailing .so, e.g. "/opt/m/foo.so" gives "foo"; a name
// that is exactly ".so" is kept, since it must be longer than the suffix.
std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string suffix = ".so";
  if (name.size() > suffix.size() &&
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    name.resize(name.size() - suffix.size());
  }
  return name;
}

// Casts a dlsym result to the function-pointer type Fn; a symbol the library lacks gives nullptr.
template <class Fn>
Fn lookup(void* library, const char* symbol) {
  return reinterpret_cast<Fn>(dlsym(library, symbol));
}

// Collects what an object entry reports: its first error, its results.
struct CallSinks {
  bool failed = false;
  std::string message;
  std::string identifier;
  std::vector<ArrayPtr> results;

  // Only the first error of a call is kept, so later reports cannot overwrite its cause; null
  // strings become empty.
  static void raise(void* context, const char* message, const char* identifier) {
    auto* self = static_cast<CallSinks*>(context);
    if (self->failed) return;
    self->failed = true;
    self->message = message != nullptr ? message : "";
    self->identifier = identifier != nullptr ? identifier : "";
  }
  // Each array becomes owned by an ArrayPtr; a count of zero or less adds nothing.
  static void deliver(void* context, int count, qaArray** arrays) {
    auto* self = static_cast<CallSinks*>(context);
    for (int i = 0; i < count; ++i) self->results.emplace_back(arrays[i]);
  }
  qexErrorSink errorSink() { return qexErrorSink{this, &CallSinks::raise}; }
  qexOutputSink outputSink() { return qexOutputSink{this, &CallSinks::deliver}; }
};

// Eight uppercase hex digits for the version message, e.g. 258 gives "0x00000102".
std::string hex(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

}  // namespace

std::unique_ptr<Module> Module::load(const std::string& path) {
  // RTLD_NOW makes unresolved symbols fail here rather than at a first call; RTLD_LOCAL keeps this
  // module's symbols out of other modules' lookups.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    throw HostError("Velmar:moduleLoadFailed", "Cannot load module " + path + ": " +
                                                   (reason != nullptr ? reason : "unknown"));
  }
  // Each refusal closes the library before throwing, because no Module owns it yet.
  auto refuse = [&](const std::string& identifier, const std::string& message) {
    dlclose(library);
    throw HostError(identifier, message);
  };
  auto version = lookup<qexRequiredApiVersionFn>(library, "qexfilerequiredapiversion");
  if (version == nullptr) {
    refuse("Velmar:invalidModule",
           "Module " + path + " does not export qexfilerequiredapiversion.");
  }
  int release = 0;
  int apiVersion = 0;
  version(&release, &apiVersion);
  // Only an exact match is accepted; the release value is read but not checked.
  if (apiVersion != QA_ARRAY_API_VERSION) {
    refuse("Velmar:apiVersionMismatch", "Module " + path + " was built for array interface " +
                                            hex(apiVersion) + "; this host offers " +
                                            hex(QA_ARRAY_API_VERSION) + ".");
  }
  auto entries = std::make_unique<Entries>();
  entries->classic = lookup<qexFunctionFn>(library, "qexFunction");
  entries->create = lookup<qexCreateQexFunctionFn>(library, "qexCreateQexFunction");
  entries->adapter = lookup<qexFunctionAdapterFn>(library, "qexFunctionAdapter");
  entries->destroy = lookup<qexDestroyQexFunctionFn>(library, "qexDestroyQexFunction");
  const bool objectEntry = entries->create && entries->adapter && entries->destroy;
  if (entries->classic == nullptr && !objectEntry) {
    refuse("Velmar:invalidModule", "Module " + path + " exports no entry point.");
  }
  // From here the Module owns the library, so a throw below closes it through the destructor.
  std::unique_ptr<Module> module(new Module(path, library, std::move(entries)));
  // Only modules without a classic entry get a function object, created once per load and passed
  // to every call.
  if (module->entries_->classic == nullptr) {
    CallSinks sinks;
    const qexErrorSink errors = sinks.errorSink();
    module->function_ = module->entries_->create(&errors);
    if (module->function_ == nullptr) {
      throw HostError(sinks.identifier, sinks.failed ? sinks.message
                                                     : "Module " + path +
                                                           " created no function object.");
    }
  }
  return module;
}

// Builds a colon-separated list in priority order: each --modules folder, which must exist and be
// a directory, then VELMAR_MODULE_PATH as given, then "modules" beside the executable's parent
// folder, e.g. /opt/velmar/bin/velmar gives /opt/velmar/modules, or a relative "modules" when the
// executable path cannot be read.
std::string Module::commandSearchPath(const std::vector<std::string>& folders) {
  std::string path;
  auto append = [&path](const std::string& folder) {
    path += (path.empty() ? "" : ":") + folder;
  };
  for (const std::string& folder : folders) {
    struct stat info;
    if (stat(folder.c_str(), &info) != 0) {
      throw HostError("velmar:noModuleFolder", "--modules " + folder + ": no such folder");
    }
    if (!S_ISDIR(info.st_mode)) {
      throw HostError("velmar:noModuleFolder", "--modules " + folder + ": not a folder");
    }
    append(folder);
  }
  if (const char* fromEnvironment = std::getenv("VELMAR_MODULE_PATH")) append(fromEnvironment);
  std::vector<char> buffer(4096);
  // readlink does not terminate the text, so the returned length, not a terminator, bounds the
  // string built below.
  const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (length <= 0) {
    append("modules");
  } else {
    const std::string executable(buffer.data(), static_cast<size_t>(length));
    const std::string binFolder = executable.substr(0, executable.find_last_of('/'));
    append(binFolder.substr(0, binFolder.find_last_of('/')) + "/modules");
  }
  return path;
}

std::string Module::locate(const std::string& nameOrPath, const std::string& searchPath) {
  // A slash or a .so suffix marks a path, returned as is without checking that it exists;
  // otherwise each non-empty folder is tried for NAME.so and the first readable file wins.
  const bool isPath = nameOrPath.find('/') != std::string::npos ||
                      (nameOrPath.size() > 3 &&
                       nameOrPath.compare(nameOrPath.size() - 3, 3, ".so") == 0);
  if (isPath) return nameOrPath;
  std::istringstream folders(searchPath);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + nameOrPath + ".so";
    if (access(candidate.c_str(), R_OK) == 0) return candidate;
  }
  throw HostError("Velmar:moduleNotFound",
                  "No module named '" + nameOrPath + "' in " + searchPath + ".");
}

Module::Module(std::string path, void* library, std::unique_ptr<Entries> entries)
    : path_(std::move(path)), name_(baseName(path_)), library_(library),
      entries_(std::move(entries)) {}

// A destructor cannot throw, so a failed destroy only prints a warning; the library closes last
// because function_'s code lives in it.
Module::~Module() {
  if (function_ != nullptr) {
    CallSinks sinks;
    const qexErrorSink errors = sinks.errorSink();
    entries_->destroy(function_, &errors);
    if (sinks.failed) {
      std::fprintf(stderr, "warning: module %s: %s\n", name_.c_str(), sinks.message.c_str());
    }
  }
  dlclose(library_);
}

std::vector<ArrayPtr> Module::call(int outputCount, const std::vector<const qaArray*>& inputs) {
  std::vector<ArrayPtr> results;
  callInto(outputCount, inputs, results);
  return results;
}

// Any throw leaves results empty, so a caller never sees arrays from a failed call; clearing
// releases those already collected.
void Module::callInto(int outputCount, const std::vector<const qaArray*>& inputs,
                      std::vector<ArrayPtr>& results) {
  results.clear();
  try {
    collectResults(outputCount, inputs, results);
  } catch (...) {
    results.clear();
    throw;
  }
}

void Module::collectResults(int outputCount, const std::vector<const qaArray*>& inputs,
                            std::vector<ArrayPtr>& results) {
  // At least one slot is provided, so an entry called for zero outputs can still hand back one
  // value.
  const int slotCount = std::max(outputCount, 1);
  const int inputCount = static_cast<int>(inputs.size());
  if (entries_->classic != nullptr) {
    // The entry may write both pointer arrays: it gets its own copies, on
    // the stack for the usual handful.
    constexpr int kInline = 8;
    // Value-initialised to null, as are the resized vectors, so slots the entry never sets read as
    // null below.
    std::array<qaArray*, kInline> inlineSlots{};
    std::array<const qaArray*, kInline> inlineArguments{};
    std::vector<qaArray*> heapSlots;
    std::vector<const qaArray*> heapArguments;
    qaArray** slots = inlineSlots.data();
    const qaArray** arguments = inlineArguments.data();
    if (slotCount > kInline) {
      heapSlots.resize(slotCount);
      slots = heapSlots.data();
    }
    if (inputCount > kInline) {
      heapArguments.resize(inputCount);
      arguments = heapArguments.data();
    }
    std::copy(inputs.begin(), inputs.end(), arguments);
    takeReportedError();  // nothing from an earlier call may leak into this one
    // An escaping C++ exception is turned into a reported error so it takes the same path as a
    // qaReportError call from the entry.
    try {
      entries_->classic(outputCount, slots, inputCount, arguments);
    } catch (...) {
      qaReportError("Velmar:moduleException",
                    ("Module " + name_ + " let an exception escape its entry.").c_str());
    }
    results.reserve(slotCount);
    // Slots are wrapped before any throw below, so arrays the entry did create are released even
    // when it also reported an error.
    for (int i = 0; i < slotCount; ++i) results.emplace_back(slots[i]);
    if (auto error = takeReportedError()) throw HostError(error->identifier, error->message);
  } else {
    CallSinks sinks;
    const qexErrorSink errors = sinks.errorSink();
    const qexOutputSink outputs = sinks.outputSink();
    // The adapter is given outputCount and slotCount separately, and the caller's input pointers
    // without copies.
    entries_->adapter(outputCount, slotCount, inputCount, inputs.data(), function_, &outputs,
                      &errors);
    if (sinks.failed) throw HostError(sinks.identifier, sinks.message);
    results = std::move(sinks.results);
  }
  // Every requested output must be a non-null array; e.g. outputCount 2 with one result throws
  // unassignedOutputs.
  for (int i = 0; i < outputCount; ++i) {
    if (i >= static_cast<int>(results.size()) || !results[i]) {
      throw HostError("Velmar:unassignedOutputs",
                      "One or more output arguments not assigned during call to '" + name_ +
                          "'.");
    }
  }
  // Results beyond the slot count are dropped.
  results.resize(std::min<size_t>(results.size(), slotCount));
  // With zero outputs requested, an unset single slot means no result, so an empty vector is
  // returned.
  if (outputCount == 0 && !results.empty() && !results[0]) results.clear();
}

}  // namespace velmar::host
