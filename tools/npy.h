// Reading and writing NumPy .npy files as host arrays.
//
// Reading accepts little-endian f8, f4, i1..i8, u1..u8 and b1 in either
// storage order; C-order data is reordered so the array keeps the file's
// shape in the host's column-major layout.  Writing produces Fortran-order
// files with the array's dimensions.
#ifndef VELMAR_TOOLS_NPY_H_
#define VELMAR_TOOLS_NPY_H_

#include <stdexcept>
#include <string>

#include "velmar/module_loader.h"

namespace velmar::npy {

// Raised for unreadable, malformed or unsupported files.
class NpyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

host::ArrayPtr readNpy(const std::string& path);

// Numeric and logical arrays only.
void writeNpy(const std::string& path, const qaArray* array);

}  // namespace velmar::npy

#endif  // VELMAR_TOOLS_NPY_H_
