// PipelineBinder: loads a compiled pipeline library and returns its entries
// by name.  The library for name N is the file libN.so in the folder given
// at construction; it is loaded with local symbol binding so that each
// library keeps its own copy of the pipeline runtime.  The binder owns the
// library and unloads it when destroyed.  Not thread-safe: callers guard
// construction and use it from one thread at a time.
#ifndef VELMAR_MODULE_PIPELINE_BINDER_H_
#define VELMAR_MODULE_PIPELINE_BINDER_H_

#include <stdexcept>
#include <string>

#include "velmar/qa.h"

namespace velmar {

class PipelineBinder {
 public:
  // Throws std::runtime_error naming the file and the loader's reason when
  // the library cannot be loaded.
  PipelineBinder(const char* libraryName, std::u16string directory) {
    char error[512] = {0};
    library_ = qaPipelineLibraryOpen(libraryName, directory.data(), directory.size(), error,
                                     sizeof error);
    if (library_ == nullptr) throw std::runtime_error(error);
  }
  PipelineBinder(const PipelineBinder&) = delete;
  PipelineBinder& operator=(const PipelineBinder&) = delete;
  ~PipelineBinder() { qaPipelineLibraryClose(library_); }

  // The entry named prefix + className (for example "ref_" + "double"), or
  // null when the library has none.
  void* getMethodPointer(const char* prefix, const char* className) const {
    return qaPipelineLibraryEntry(library_, prefix, className);
  }

 private:
  void* library_;
};

}  // namespace velmar

#endif  // VELMAR_MODULE_PIPELINE_BINDER_H_
