// CheckpointReader: an opened TensorFlow checkpoint (tensor bundle), i.e. a
// LevelDB-table index file plus data shard files named after it.
//
// Construction opens the index table, reads the header under the empty key
// and parses the object graph stored under "_CHECKPOINTABLE_OBJECT_GRAPH";
// it either completes or throws, releasing whatever it had opened.  The
// reader owns the index table (a BundleTable); every shard read opens and
// closes its shard file (a ShardFile).  Every field of the files is
// treated as untrusted: bad content raises std::runtime_error (bad shard
// numbering std::length_error), never reads or allocates past what the
// files hold.  Unless told otherwise, the reader verifies the checksums the
// files carry: of every block of the index table, and of every tensor it
// reads (the object graph's included) against the checksum in its entry.
//
// Not copyable.  Use from one thread at a time; readTensor and readVariable
// create host arrays, so call them on the thread that entered the module.
#ifndef GRAPHPORT_CHECKPOINT_CHECKPOINT_READER_H_
#define GRAPHPORT_CHECKPOINT_CHECKPOINT_READER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "graphport/checkpoint/tensor_data.h"
#include "tensorflow/core/protobuf/tensor_bundle.pb.h"
#include "tensorflow/core/protobuf/trackable_object_graph.pb.h"

namespace google::protobuf {
class MessageLite;
}

namespace graphport {

class BundleTable;

// Index key of the object graph's string tensor.
inline constexpr char kObjectGraphKey[] = "_CHECKPOINTABLE_OBJECT_GRAPH";

struct CheckpointReaderOptions {
  // Verify the checksums of the index table's blocks and of the tensors
  // read.  Turned off only to reach what lies behind them (fuzzing).
  bool verifyChecksums = true;
};

class CheckpointReader {
 public:
  // Opens the checkpoint whose index file is `indexPath` (used unchanged).
  // Throws std::runtime_error with LevelDB's status text when the index
  // cannot be opened or is not a table, a "Corruption: ..." text when a block
  // of it lies outside the file, is malformed or fails its checksum (checked
  // by checkTableBlocks before LevelDB reads any block), "Entry not found"
  // when the header or object graph is missing, "An unexpected message was
  // found" for a header that does not parse, a "Checksum mismatch ..." text
  // for object graph bytes that fail their entry's checksum, and "An
  // unexpected message was found." for an object graph that does not parse.
  explicit CheckpointReader(std::string indexPath, CheckpointReaderOptions options = {});
  CheckpointReader(const CheckpointReader&) = delete;
  CheckpointReader& operator=(const CheckpointReader&) = delete;
  ~CheckpointReader();

  // Parses the value stored under exactly `key` into `message`.  Throws
  // "Entry not found" or "An unexpected message was found".
  void lookupEntry(const std::string& key, google::protobuf::MessageLite& message);

  // "<prefix>.data-NNNNN-of-NNNNN", the prefix being the index path up to its
  // last '.'.  Throws std::length_error when a number is negative or needs
  // more than five digits.
  std::string shardFileName(int32_t shard) const;

  // `size` bytes at `offset` of data shard `shard`, read with one positioned
  // read into a new buffer, as stored (no entry, so no checksum to verify).
  // Throws when the shard number is not one of the
  // checkpoint's, the shard file is missing, or the range is not inside it;
  // nothing is allocated before these checks pass.
  std::unique_ptr<char[]> readShardBytes(int32_t shard, int64_t offset, int64_t size);

  // Fills `tensor` with the entry under `key` and its bytes: for float and
  // double read straight into a new host array (TensorData::values), for
  // other types into a new buffer (TensorData::bytes).  Throws for a missing
  // or malformed entry, a negative or over-wide dimension, (for float and
  // double) a byte count other than element count x width, whatever
  // readShardBytes refuses, and bytes that fail the entry's checksum
  // ("Checksum mismatch ..."; a string tensor whose bytes do not hold its
  // elements fails too; DT_VARIANT tensors are not verified); `tensor` is
  // then left alone.
  void readTensor(const std::string& key, TensorData& tensor);

  // When node `node` of the object graph is a variable (exactly one
  // attribute, named "VARIABLE_VALUE"), reads its value into `tensor` and
  // returns true; otherwise returns false and leaves `tensor` alone.  Throws
  // std::runtime_error for a node number outside the graph.
  bool readVariable(int32_t node, TensorData& tensor);

  const std::string& indexPath() const { return indexPath_; }
  const tensorflow::BundleHeaderProto& header() const { return header_; }
  const tensorflow::TrackableObjectGraph& objectGraph() const { return objectGraph_; }
  int32_t numShards() const { return numShards_; }
  const CheckpointReaderOptions& options() const { return options_; }

 private:
  void readObjectGraph();

  std::string indexPath_;
  CheckpointReaderOptions options_;
  std::unique_ptr<BundleTable> table_;
  tensorflow::BundleHeaderProto header_;
  tensorflow::TrackableObjectGraph objectGraph_;
  int32_t numShards_ = 0;
};

}  // namespace graphport

#endif  // GRAPHPORT_CHECKPOINT_CHECKPOINT_READER_H_
