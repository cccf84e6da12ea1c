// The header of a .npy file: the Python dictionary literal that names the
// element type, the storage order and the shape.  Pure functions: any
// thread may call them.
#ifndef VELMAR_TOOLS_NPY_HEADER_H_
#define VELMAR_TOOLS_NPY_HEADER_H_

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::npy {

// Raised for unreadable, malformed or unsupported files.
class NpyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct NpyHeader {
  std::string descr;  // such as "<f8"
  bool fortranOrder = false;
  std::vector<uint64_t> shape;
};

// Parses the header text, which must be one dictionary with exactly the keys
// 'descr' (a string), 'fortran_order' (True or False) and 'shape' (a tuple
// of decimal integers, with a trailing comma when it has one entry),
// followed by nothing but white space.  Throws NpyError naming the fault
// and where it is.
NpyHeader parseNpyHeader(std::string_view text);

}  // namespace velmar::npy

#endif  // VELMAR_TOOLS_NPY_HEADER_H_
