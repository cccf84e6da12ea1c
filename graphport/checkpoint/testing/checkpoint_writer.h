// Writing TensorFlow checkpoints (index table + data shards) for tests,
// benchmarks and the demo, and reading their index back for comparisons.
//
// The messages are dynamic ones, built from a descriptor set of the schema
// in a pool of their own: a process that loads graphport.so must not link
// the generated classes as well (both would register the same files in
// protobuf's generated pool).  The writer is independent of the reader; it
// lays files out as TensorFlow does and lets a caller bend any part of them
// (entries, header, object-graph bytes) to make broken checkpoints.
//
// Not thread-safe.
#ifndef GRAPHPORT_CHECKPOINT_TESTING_CHECKPOINT_WRITER_H_
#define GRAPHPORT_CHECKPOINT_TESTING_CHECKPOINT_WRITER_H_

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "graphport/message_fields.h"

namespace graphport::testing {

// TensorFlow DataType values used by the tests.
enum DataType : int32_t {
  kFloat = 1,
  kDouble = 2,
  kInt32 = 3,
  kUint8 = 4,
  kInt16 = 5,
  kInt8 = 6,
  kString = 7,
  kComplex64 = 8,
  kInt64 = 9,
  kBool = 10,
  kQint8 = 11,
  kBfloat16 = 14,
  kUint16 = 17,
  kComplex128 = 18,
  kHalf = 19,
  kResource = 20,
  kUint32 = 22,
  kUint64 = 23,
  kFloatRef = 101,
};

// One slice of a partitioned variable as written: its start and length in
// each dimension (length -1: the whole dimension), its stored bytes, and
// the dtype and shape its own entry claims (by default the variable's
// dtype and the lengths).
struct WrittenSlice {
  std::vector<int64_t> start;
  std::vector<int64_t> length;
  std::string bytes;
  int32_t shard = 0;
  int32_t dtype = -1;                 // -1: the variable's
  std::vector<int64_t> storedShape{};  // empty: the lengths (whole dimensions resolved)
};

// The index key of a slice of variable `name`, encoded as TensorFlow's
// ordered code does it: 0, the name, the rank, then each dimension's start
// and length as signed numbers.
std::string encodedSliceKey(const std::string& name, const std::vector<int64_t>& start,
                            const std::vector<int64_t>& length);

// A serialized TrackableObjectGraph as the object graph tensor stores it:
// varint length, the 4 bytes `skipped`, then the bytes.
std::string objectGraphTensorOf(const std::string& serializedGraph, uint32_t skipped = 0);

// A new empty message of a type of tensor_bundle.proto or
// trackable_object_graph.proto, e.g. "tensorflow.BundleEntryProto".
std::unique_ptr<google::protobuf::Message> newMessage(const std::string& typeName);

// `typeName` parsed from text format or from its binary form; throws
// std::runtime_error when the input does not parse.
std::unique_ptr<google::protobuf::Message> parseText(const std::string& typeName,
                                                     const std::string& text);
std::unique_ptr<google::protobuf::Message> parseBinary(const std::string& typeName,
                                                       const std::string& bytes);

// Field access by name (graphport/message_fields.h).
using graphport::intField;
using graphport::messageFields;
using graphport::stringField;

// The bytes of `values` as stored (native little-endian elements).
template <class T>
std::string bytesOf(const std::vector<T>& values) {
  std::string bytes(values.size() * sizeof(T), '\0');
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// "<indexPath up to its last '.'>.data-NNNNN-of-NNNNN", where TensorFlow
// puts data shard `shard` of `count`.
std::string shardPath(const std::string& indexPath, int shard, int count);

// Every value of the index table at `indexPath`, by key.
std::map<std::string, std::string> readIndexTable(const std::string& indexPath);

// The object graph of a checkpoint's "_CHECKPOINTABLE_OBJECT_GRAPH" tensor
// bytes (varint length, 4 bytes, graph).
std::unique_ptr<google::protobuf::Message> decodeObjectGraphTensor(const std::string& tensor);

class CheckpointWriter {
 public:
  explicit CheckpointWriter(int32_t numShards = 1);

  // Appends `bytes` to data shard `shard` and puts an entry under `key`
  // pointing at them, with the checksum TensorFlow records for them;
  // `entryText` (text format) is merged into the entry last, to override any
  // field.
  void putTensor(const std::string& key, int32_t dtype, const std::vector<int64_t>& shape,
                 const std::string& bytes, int32_t shard = 0, const std::string& entryText = "");

  // putTensor, plus a variable node (one attribute "VARIABLE_VALUE" naming
  // `key`) in the object graph; returns its node number.
  int addVariable(const std::string& key, int32_t dtype, const std::vector<int64_t>& shape,
                  const std::string& bytes, int32_t shard = 0,
                  const std::string& entryText = "");

  // Puts a partitioned variable: an entry of `dtype` and `shape` whose
  // slices list `slices`, and one entry per slice under its encoded key.
  void addPartitionedVariable(const std::string& key, int32_t dtype,
                              const std::vector<int64_t>& shape,
                              const std::vector<WrittenSlice>& slices);

  // Adds a node given as a text-format TrackableObject; returns its number.
  int addNode(const std::string& nodeText);

  // Any raw value under `key`, or no value.
  void putRaw(const std::string& key, std::string value);
  void erase(const std::string& key);

  // Replaces the header (the value under the empty key, present from the
  // start with the shard count) with a text-format BundleHeaderProto.
  void setHeader(const std::string& headerText);

  // The object graph tensor as TensorFlow stores it: varint length, the 4
  // bytes `skipped`, then the serialized graph.
  std::string objectGraphTensor(uint32_t skipped = 0) const;

  // Stores `tensor` as the object graph tensor (in `shard`, its entry
  // overridden by `entryText`); write() stores objectGraphTensor() in shard
  // 0 when this was not called.
  void putObjectGraphTensor(const std::string& tensor, int32_t shard = 0,
                            const std::string& entryText = "");

  // Data shard contents; change at will before write().
  std::vector<std::string>& shards() { return shards_; }

  // Writes the index table at `indexPath` and every shard as
  // "<path up to its last '.'>.data-NNNNN-of-NNNNN".  Throws
  // std::runtime_error when a file cannot be written.
  void write(const std::string& indexPath);

 private:
  std::unique_ptr<google::protobuf::Message> objectGraph_;
  bool objectGraphPut_ = false;
  std::vector<std::string> shards_;
  std::map<std::string, std::string> entries_;  // sorted bytewise, as the table needs
};

}  // namespace graphport::testing

#endif  // GRAPHPORT_CHECKPOINT_TESTING_CHECKPOINT_WRITER_H_
