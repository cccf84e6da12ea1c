// Checkpoint: an opened TensorFlow checkpoint (tensor bundle) listed as
// variables.  Every index entry becomes a variable except the header, the
// object graph and the slices of partitioned variables (folded into their
// variable).  With an object graph (TF2), a variable's path is built from
// the local names of the children leading to it from the root, optimizer
// slots sitting under their variable; entries no node names, and every
// entry of a TF1 checkpoint, keep their key as path.
//
// Opening reads the whole index and the object graph, vets every entry
// (dtype, shape, byte count, shard range, partition slices) and throws
// Error (kNotFound, kBadCheckpoint, kBadPartition) for the first fault.
// The checkpoint owns the index table and the shard files it opens.
// Not copyable.  Use from one thread at a time.
#ifndef TFINSPECT_CHECKPOINT_H_
#define TFINSPECT_CHECKPOINT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tfinspect/slice_key.h"

namespace graphport {
class ShardFile;
}

namespace tfinspect {

// Where a variable's stored bytes lie: the whole variable, or one slice of
// a partitioned one (`start` and `shape` in the variable's dimensions).
struct StoredPart {
  int32_t shard = 0;
  int64_t offset = 0;
  int64_t size = 0;
  uint32_t maskedCrc32c = 0;   // the entry's checksum of the bytes
  std::vector<int64_t> start;  // empty for a whole variable
  std::vector<int64_t> shape;  // the part's shape
};

struct Variable {
  std::string path;  // object-graph path, or the key
  std::string key;   // index key
  int32_t dtype = 0;
  std::vector<int64_t> shape;  // TensorFlow's order, outermost first
  bool partitioned = false;
  std::vector<StoredPart> parts;  // one for a whole variable

  int64_t elementCount() const;
  int64_t storedBytes() const;  // sum over the parts
};

class Checkpoint {
 public:
  // Opens the checkpoint at `path` (see locateCheckpointIndex).
  explicit Checkpoint(const std::string& path);
  Checkpoint(const Checkpoint&) = delete;
  Checkpoint& operator=(const Checkpoint&) = delete;
  ~Checkpoint();

  // Sorted by path; paths are unique.
  const std::vector<Variable>& variables() const { return variables_; }

  // The variable whose path or key is `name` (path first).  Throws
  // Error(kNoSuchVariable).
  const Variable& find(const std::string& name) const;

  // Data shard `shard`, opened on first use.  Throws Error(kBadCheckpoint)
  // when it is missing.
  const graphport::ShardFile& shard(int32_t shard);

  const std::string& indexPath() const { return indexPath_; }
  int32_t numShards() const { return numShards_; }
  bool bigEndian() const { return bigEndian_; }
  bool hasObjectGraph() const { return hasObjectGraph_; }

 private:
  std::string indexPath_;
  int32_t numShards_ = 0;
  bool bigEndian_ = false;
  bool hasObjectGraph_ = false;
  std::vector<Variable> variables_;
  std::map<std::string, size_t> byPath_;
  std::map<std::string, size_t> byKey_;
  std::map<int32_t, std::unique_ptr<graphport::ShardFile>> shards_;
};

}  // namespace tfinspect

#endif  // TFINSPECT_CHECKPOINT_H_
