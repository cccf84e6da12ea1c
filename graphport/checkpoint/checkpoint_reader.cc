#include "graphport/checkpoint/checkpoint_reader.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message_lite.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "graphport/checkpoint/bundle_table.h"
#include "graphport/checkpoint/shard_file.h"
#include "graphport/checkpoint/tensor_checksum.h"
#include "graphport/checkpoint/values_array.h"
#include "velmar/module/array.h"

namespace graphport {
namespace {

constexpr char kVariableAttribute[] = "VARIABLE_VALUE";

// Protobuf takes lengths as int.
int narrowLength(uint64_t length, const char* what) {
  if (length > static_cast<uint64_t>(INT_MAX)) {
    throw std::runtime_error(std::string(what) + " of " + std::to_string(length) +
                             " bytes is too long to parse");
  }
  return static_cast<int>(length);
}

// The object graph's string tensor: a varint length L, 4 bytes that are
// skipped (the masked checksum of L, which the entry's checksum covers), then
// L bytes of serialized TrackableObjectGraph.
void parseObjectGraph(const char* bytes, int size, tensorflow::TrackableObjectGraph& graph) {
  google::protobuf::io::CodedInputStream input(reinterpret_cast<const uint8_t*>(bytes), size);
  uint64_t length = 0;
  if (!input.ReadVarint64(&length)) {
    throw std::runtime_error("The object graph tensor ends inside its length");
  }
  if (!input.Skip(4)) {
    throw std::runtime_error("The object graph tensor ends inside its length checksum");
  }
  const int start = input.CurrentPosition();
  if (length > static_cast<uint64_t>(size - start)) {
    throw std::runtime_error("The object graph length " + std::to_string(length) +
                             " exceeds the " + std::to_string(size - start) +
                             " bytes left in its tensor");
  }
  if (!graph.ParseFromArray(bytes + start, static_cast<int>(length))) {
    throw std::runtime_error("An unexpected message was found.");
  }
}

// The entry's dimensions; each must be a size from 0 to INT32_MAX.
std::vector<int32_t> shapeOf(const tensorflow::BundleEntryProto& entry, const std::string& key) {
  std::vector<int32_t> shape;
  shape.reserve(entry.shape().dim_size());
  for (const auto& dim : entry.shape().dim()) {
    if (dim.size() < 0 || dim.size() > INT32_MAX) {
      throw std::runtime_error("Entry " + key + " has a dimension of size " +
                               std::to_string(dim.size()));
    }
    shape.push_back(static_cast<int32_t>(dim.size()));
  }
  return shape;
}

// For the converted types, the stored byte count must be exactly what the
// shape needs.
void checkStoredSize(const tensorflow::BundleEntryProto& entry, const std::vector<int32_t>& shape,
                     const std::string& key) {
  const size_t width = elementWidth(entry.dtype());
  if (width == 0) return;
  uint64_t bytes = width;
  for (int32_t dim : shape) {
    if (dim == 0) {
      bytes = 0;
      break;
    }
    if (__builtin_mul_overflow(bytes, static_cast<uint64_t>(dim), &bytes)) {
      throw std::runtime_error("Entry " + key + " has more elements than can be addressed");
    }
  }
  if (entry.size() < 0 || static_cast<uint64_t>(entry.size()) != bytes) {
    throw std::runtime_error("Entry " + key + " stores " + std::to_string(entry.size()) +
                             " bytes but its shape needs " + std::to_string(bytes));
  }
}

// One byte range of a data shard, opened once the shard number is one of
// the checkpoint's, the range is not negative, the file is a regular file
// and the range lies inside it (each refused with std::runtime_error, in
// that order).  Owns the open shard file.
class ShardRange {
 public:
  ShardRange(const CheckpointReader& reader, int32_t shard, int64_t offset, int64_t size)
      : offset_(offset), size_(size) {
    if (shard < 0 || shard >= reader.numShards()) {
      throw std::runtime_error("Shard " + std::to_string(shard) + " is not one of the " +
                               std::to_string(reader.numShards()) + " shards of the checkpoint");
    }
    if (offset < 0 || size < 0) {
      throw std::runtime_error("Negative offset " + std::to_string(offset) + " or size " +
                               std::to_string(size) + " in shard " + std::to_string(shard));
    }
    file_.emplace(reader.shardFileName(shard));
    file_->checkRange(offset, size);
  }

  // Fills `destination`, which has room for the range; with `crc` given,
  // sets `*crc` to the CRC-32C of the range, computed as it is read.
  void readInto(char* destination, uint32_t* crc = nullptr) const {
    if (crc != nullptr) *crc = 0;
    file_->read(offset_, size_, destination, crc);
  }

  // The range in a new buffer; its checksum in `*crc` as readInto does.
  std::unique_ptr<char[]> read(uint32_t* crc = nullptr) const {
    // Not value-initialised: the read fills every byte.
    std::unique_ptr<char[]> bytes(new char[size_]);
    readInto(bytes.get(), crc);
    return bytes;
  }

  // Throws unless `computed`, the checksum of the range's bytes as
  // `entry`'s tensor (under `key`) is checksummed, is the one `entry`
  // records.
  void verifyChecksum(const tensorflow::BundleEntryProto& entry, uint32_t computed,
                      const std::string& key) const {
    file_->verifyChecksum({key, offset_, size_, entry.crc32c()}, computed);
  }

 private:
  int64_t offset_;
  int64_t size_;
  std::optional<ShardFile> file_;
};

// The range's T elements read straight into the data block of a new,
// uninitialised host array with the tensor's host dimensions; checkStoredSize
// made the range exactly that block's size.  In place rather than into a
// buffer that is then copied into the array: for a 256 MiB variable
// (bench/checkpoint) the copy ran at 0.41 of a plain read's throughput, as
// faulting in a second fresh buffer costs about as much as the read itself,
// and peaked at twice the variable's size; in place it matches a plain read
// in both.  With `crc` given, the bytes' checksum is stored there (see
// readInto).
template <class T>
velmar::data::Array readValues(const ShardRange& range, const std::vector<int32_t>& shape,
                               uint32_t* crc) {
  velmar::data::ArrayFactory factory;
  velmar::data::TypedArray<T> values = factory.createUninitialisedArray<T>(hostDimensions(shape));
  range.readInto(reinterpret_cast<char*>(values.begin()), crc);
  return values;
}

// How the checksum in an entry of `dtype` covers the tensor's bytes (see
// tensor_checksum.h).  Variant tensors are not verified: they are stored
// element by element with checksums of their own, and never converted.
enum class ChecksumLayout { kPlainBytes, kStrings, kNotVerified };

ChecksumLayout checksumLayout(int32_t dtype) {
  switch (dtype) {
    case tensorflow::DT_STRING:
      return ChecksumLayout::kStrings;
    case tensorflow::DT_VARIANT:
      return ChecksumLayout::kNotVerified;
    default:
      return ChecksumLayout::kPlainBytes;
  }
}

// The element count of `shape`, or UINT64_MAX when it exceeds that.
uint64_t elementCount(const std::vector<int32_t>& shape) {
  uint64_t count = 1;
  for (int32_t dim : shape) {
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(dim), &count)) return UINT64_MAX;
  }
  return count;
}

}  // namespace

CheckpointReader::CheckpointReader(std::string indexPath, CheckpointReaderOptions options)
    : indexPath_(std::move(indexPath)), options_(options) {
  table_ = std::make_unique<BundleTable>(indexPath_, BundleTableOptions{options_.verifyChecksums});
  lookupEntry(std::string(), header_);
  numShards_ = header_.num_shards();
  if (numShards_ < 0) {
    throw std::length_error("The checkpoint header gives a negative shard count (" +
                            std::to_string(numShards_) + ")");
  }
  readObjectGraph();
}

CheckpointReader::~CheckpointReader() = default;

void CheckpointReader::lookupEntry(const std::string& key,
                                   google::protobuf::MessageLite& message) {
  // A block that could not be read throws, saying why.
  const std::optional<std::string> value = table_->find(key);
  if (!value) throw std::runtime_error("Entry not found");
  if (!message.ParseFromArray(value->data(), narrowLength(value->size(), "An index entry"))) {
    throw std::runtime_error("An unexpected message was found");
  }
}

std::string CheckpointReader::shardFileName(int32_t shard) const {
  return bundleShardPath(indexPath_, shard, numShards_);
}

std::unique_ptr<char[]> CheckpointReader::readShardBytes(int32_t shard, int64_t offset,
                                                         int64_t size) {
  return ShardRange(*this, shard, offset, size).read();
}

void CheckpointReader::readObjectGraph() {
  tensorflow::BundleEntryProto entry;
  lookupEntry(kObjectGraphKey, entry);
  // Checked before the read, so an oversized entry allocates nothing;
  // readShardBytes refuses negative sizes.
  const int size = narrowLength(std::max<int64_t>(entry.size(), 0), "The object graph tensor");
  const ShardRange range(*this, entry.shard_id(), entry.offset(), entry.size());
  const std::unique_ptr<char[]> bytes = range.read();
  if (options_.verifyChecksums) {
    // No checksum exactly when the bytes are no string tensor of one
    // element: parseObjectGraph then says how they fail.
    const std::optional<uint32_t> checksum = stringTensorChecksum(bytes.get(), size, 1);
    if (checksum) range.verifyChecksum(entry, *checksum, kObjectGraphKey);
  }
  parseObjectGraph(bytes.get(), size, objectGraph_);
}

void CheckpointReader::readTensor(const std::string& key, TensorData& tensor) {
  tensorflow::BundleEntryProto entry;
  lookupEntry(key, entry);
  std::vector<int32_t> shape = shapeOf(entry, key);
  checkStoredSize(entry, shape, key);
  const ShardRange range(*this, entry.shard_id(), entry.offset(), entry.size());
  const ChecksumLayout layout =
      options_.verifyChecksums ? checksumLayout(entry.dtype()) : ChecksumLayout::kNotVerified;
  // Plain bytes are checksummed as they are read.
  uint32_t checksum = 0;
  uint32_t* const crc = layout == ChecksumLayout::kPlainBytes ? &checksum : nullptr;
  std::optional<velmar::data::Array> values;
  std::unique_ptr<char[]> bytes;
  switch (entry.dtype()) {
    case kDtFloat:
      values = readValues<float>(range, shape, crc);
      break;
    case kDtDouble:
      values = readValues<double>(range, shape, crc);
      break;
    default:
      bytes = range.read(crc);
  }
  if (layout == ChecksumLayout::kStrings) {
    const std::optional<uint32_t> strings =
        stringTensorChecksum(bytes.get(), static_cast<size_t>(entry.size()), elementCount(shape));
    if (!strings) {
      throw std::runtime_error("Entry " + key + ": its " + std::to_string(entry.size()) +
                               " bytes do not hold the strings of its shape");
    }
    checksum = *strings;
  }
  if (layout != ChecksumLayout::kNotVerified) range.verifyChecksum(entry, checksum, key);
  tensor.dtype = entry.dtype();
  tensor.shape = std::move(shape);
  tensor.size = static_cast<size_t>(entry.size());
  tensor.values = std::move(values);
  tensor.bytes = std::move(bytes);
}

bool CheckpointReader::readVariable(int32_t node, TensorData& tensor) {
  if (node < 0 || node >= objectGraph_.nodes_size()) {
    throw std::runtime_error("Node " + std::to_string(node) + " is not one of the " +
                             std::to_string(objectGraph_.nodes_size()) +
                             " nodes of the object graph");
  }
  const auto& attributes = objectGraph_.nodes(node).attributes();
  if (attributes.size() != 1 || attributes[0].name() != kVariableAttribute) return false;
  readTensor(attributes[0].checkpoint_key(), tensor);
  return true;
}

}  // namespace graphport
