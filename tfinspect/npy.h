// The .npy format (version 1.0): a header describing type, order and shape,
// then the elements.  writeNpy writes one variable to a file or stdout.
#ifndef TFINSPECT_NPY_H_
#define TFINSPECT_NPY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tfinspect/tensor_stream.h"

namespace tfinspect {

// The header of a C-order array of `descr` and `shape`, padded with spaces
// to a multiple of 64 bytes as numpy writes it.
std::string npyHeader(const std::string& descr, const std::vector<int64_t>& shape);

// Writes `variable` as .npy to `path` ("-" for stdout).  A file is written
// under a temporary name beside it and renamed when complete, so a failed
// run leaves no file behind.  Throws Error(kWriteFailed) and whatever
// reading the variable throws.
void writeNpy(Checkpoint& checkpoint, const Variable& variable, const OutputOptions& options,
              const std::string& path);

}  // namespace tfinspect

#endif  // TFINSPECT_NPY_H_
