// The variable listing of "ls": an aligned table for people, JSON for
// scripts (and for the Python functions).  Stateless; any thread.
#ifndef TFINSPECT_LISTING_H_
#define TFINSPECT_LISTING_H_

#include <string>

#include "tfinspect/checkpoint.h"

namespace tfinspect {

// Columns PATH, KEY, DTYPE, SHAPE (TensorFlow's order), SHARD (shards of a
// partitioned variable joined by ','), BYTES, with a header line.
std::string variablesTable(const Checkpoint& checkpoint);

// {"checkpoint": index path, "object_graph": bool, "variables": [{"path",
// "key", "dtype", "shape", "shards", "bytes", "partitioned"}...]}
std::string variablesJson(const Checkpoint& checkpoint);

}  // namespace tfinspect

#endif  // TFINSPECT_LISTING_H_
