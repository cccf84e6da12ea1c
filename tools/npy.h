// Reading and writing NumPy .npy files as host arrays.
//
// Reading accepts versions 1 to 3 with little-endian f8, f4, i1..i8, u1..u8
// and b1 elements in either storage order; C-order data is reordered so the
// array keeps the file's shape in the host's column-major layout.  Every
// claim of the header (its length, the shape and element size) is checked
// against the file's size before anything is allocated.  Writing produces
// version-1 Fortran-order files with the array's dimensions.
#ifndef VELMAR_TOOLS_NPY_H_
#define VELMAR_TOOLS_NPY_H_

#include <cstdint>
#include <istream>
#include <string>

#include "npy_header.h"
#include "velmar/host/module_loader.h"

namespace velmar::npy {

// Reads the regular file at `path`; throws NpyError naming it.
host::ArrayPtr readNpy(const std::string& path);

// Reads a .npy image of exactly `size` bytes from `in`; `name` starts the
// text of every NpyError.
host::ArrayPtr readNpy(std::istream& in, uint64_t size, const std::string& name);

// Numeric and logical arrays only (NpyError otherwise).  Throws
// outputs::OutputError when the file cannot be written, leaving an existing
// file as it was and no new one.
void writeNpy(const std::string& path, const qaArray* array);

}  // namespace velmar::npy

#endif  // VELMAR_TOOLS_NPY_H_
