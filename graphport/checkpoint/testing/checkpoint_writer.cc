/*
 * Builds tensor bundle checkpoints for tests. CheckpointWriter keeps serialized index entries by
 * key and each data shard's bytes in memory, and write() emits them as a LevelDB table plus one
 * data file per shard. Messages are created by type name from a descriptor set loaded on first use
 * into a process-wide pool, and their fields are set by reflection. putTensor is the common path:
 * it appends bytes to a shard, records dtype, shape, offset, size and the expected checksum, and
 * then merges entry text over them. The free functions read such files back and encode slice keys
 * and the object graph tensor.
 */
#include "graphport/checkpoint/testing/checkpoint_writer.h"

#include <leveldb/env.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/status.h>
#include <leveldb/table.h>
#include <leveldb/table_builder.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "graphport/checkpoint/crc32c.h"
#include "graphport/checkpoint/tensor_checksum.h"

namespace graphport::testing {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// The index key under which write() stores the default object graph tensor when none was put.
constexpr char kObjectGraphKey[] = "_CHECKPOINTABLE_OBJECT_GRAPH";

// The schema's descriptor set (written by protoc at build time) in a pool
// of its own.  Lives for the process.
class Schema {
 public:
  // Built on first call; if loading throws, the static is not initialized and the next call tries
  // again.
  static Schema& instance() {
    static Schema schema;
    return schema;
  }

  std::unique_ptr<Message> newMessage(const std::string& typeName) {
    const auto* descriptor = pool_.FindMessageTypeByName(typeName);
    if (descriptor == nullptr) throw std::runtime_error("No message type " + typeName);
    // Each call returns a fresh, empty message owned by the caller, while the prototype stays with
    // the factory.
    return std::unique_ptr<Message>(factory_.GetPrototype(descriptor)->New());
  }

 private:
  Schema() {
    // Files are built in the set's order, so each file must come after the files it imports or
    // BuildFile returns null and this throws.
    std::ifstream in(GRAPHPORT_SCHEMA_DESCRIPTORS, std::ios::binary);
    google::protobuf::FileDescriptorSet files;
    if (!files.ParseFromIstream(&in)) {
      throw std::runtime_error("Cannot read " GRAPHPORT_SCHEMA_DESCRIPTORS);
    }
    for (const auto& file : files.file()) {
      if (pool_.BuildFile(file) == nullptr) {
        throw std::runtime_error("Cannot build schema file " + file.name());
      }
    }
  }

  google::protobuf::DescriptorPool pool_;
  // Declared after pool_, so the pool exists when the factory is given its address and outlives
  // the factory at destruction.
  google::protobuf::DynamicMessageFactory factory_{&pool_};
};

// Picks the setter by the field's C++ type, so one call serves int32, int64, uint32 and enum
// fields; the value is narrowed by cast with no range check.
void setInt(Message& message, const char* field, int64_t value) {
  const FieldDescriptor& descriptor = fieldOf(message, field);
  const auto* reflection = message.GetReflection();
  switch (descriptor.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      reflection->SetInt32(&message, &descriptor, static_cast<int32_t>(value));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      reflection->SetInt64(&message, &descriptor, value);
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      reflection->SetUInt32(&message, &descriptor, static_cast<uint32_t>(value));
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      reflection->SetEnumValue(&message, &descriptor, static_cast<int>(value));
      break;
    default:
      throw std::logic_error(std::string(field) + " is not an integer field");
  }
}

// The checksum TensorFlow records, masked, in a tensor's entry (see
// tensor_checksum.h); for string bytes that hold no tensor of `shape`, that
// of the plain bytes.
uint32_t recordedChecksum(int32_t dtype, const std::vector<int64_t>& shape,
                          const std::string& bytes) {
  const uint32_t plain = crc32c::value(bytes.data(), bytes.size());
  // A non-string tensor's checksum is the plain CRC-32C of its bytes.
  if (dtype != kString) return crc32c::mask(plain);
  // The element count is the product of the dimensions and 1 for a scalar; for example, shape {2,
  // 3} gives 6.
  uint64_t elements = 1;
  for (int64_t dim : shape) {
    // A negative dimension or a product past 64 bits gives no element count, so such bytes get the
    // plain checksum.
    if (dim < 0 || __builtin_mul_overflow(elements, static_cast<uint64_t>(dim), &elements)) {
      return crc32c::mask(plain);
    }
  }
  // When the bytes do not hold that many strings, value_or falls back to the plain checksum.
  return crc32c::mask(
      stringTensorChecksum(bytes.data(), bytes.size(), elements).value_or(plain));
}

void mergeText(const std::string& text, Message& message) {
  if (!google::protobuf::TextFormat::MergeFromString(text, &message)) {
    throw std::runtime_error("Bad " + message.GetTypeName() + " text: " + text);
  }
}

void throwIfNotOk(const leveldb::Status& status) {
  if (!status.ok()) throw std::runtime_error(status.ToString());
}

}  // namespace

// Replaces everything from the path's last dot; for example, /tmp/model.index with shard 0 of 2
// gives /tmp/model.data-00000-of-00002. A path with no dot yields the bare suffix.
std::string shardPath(const std::string& indexPath, int shard, int count) {
  const size_t dot = indexPath.rfind('.');
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".data-%05d-of-%05d", shard, count);
  return (dot == std::string::npos ? std::string() : indexPath.substr(0, dot)) + suffix;
}

std::unique_ptr<Message> newMessage(const std::string& typeName) {
  return Schema::instance().newMessage(typeName);
}

// The key is a leading 0, the escaped name, a two-byte terminator, the dimension count, and then
// each dimension's start and length as signed numbers. `length` needs at least as many elements as
// `start`.
std::string encodedSliceKey(const std::string& name, const std::vector<int64_t>& start,
                            const std::vector<int64_t>& length) {
  // Header bits of a signed number by its length in bytes (first two bytes).
  static constexpr uint8_t kHeader[11][2] = {{0, 0},       {0x80, 0},    {0xc0, 0},
                                             {0xe0, 0},    {0xf0, 0},    {0xf8, 0},
                                             {0xfc, 0},    {0xfe, 0},    {0xff, 0},
                                             {0xff, 0x80}, {0xff, 0xc0}};
  // Writes the value's big-endian bytes with no leading zeros, preceded by their count; for
  // example, 0 becomes the single byte 0, and 300 becomes 2, 0x01, 0x2c.
  auto unsignedNumber = [](std::string& out, uint64_t value) {
    std::string bytes;
    for (; value > 0; value >>= 8) bytes.insert(bytes.begin(), static_cast<char>(value & 0xff));
    out += static_cast<char>(bytes.size());
    out += bytes;
  };
  auto signedNumber = [](std::string& out, int64_t value) {
    // Negative values are complemented, so the length depends on magnitude alone; -1 becomes 0 and
    // takes one byte, while 100 takes two because 100 >= 64 but 100 < 8192.
    const uint64_t x = value < 0 ? ~static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    int length = 1;
    // A length-L number holds 7L - 1 bits besides its sign.
    while (length < 10 && x >= (uint64_t{1} << (7 * length - 1))) ++length;
    uint8_t bytes[10];
    // Writes the value in two's complement as ten big-endian bytes, and sign-fills the first two
    // bytes, which lie beyond 64 bits.
    for (int i = 0; i < 10; ++i) {
      const int shift = 8 * (9 - i);
      bytes[i] = shift >= 64 ? (value < 0 ? 0xff : 0) : static_cast<uint8_t>(static_cast<uint64_t>(value) >> shift);
    }
    // Keeps the last `length` bytes and XORs the header for that length into the first one or two
    // of them.
    uint8_t* begin = bytes + 10 - length;
    begin[0] ^= kHeader[length][0];
    if (length > 1) begin[1] ^= kHeader[length][1];
    out.append(reinterpret_cast<const char*>(begin), length);
  };
  std::string key;
  unsignedNumber(key, 0);
  for (char c : name) {
    key += c;
    // A 0x00 byte in the name is always followed by 0xff, so it cannot match the 0x00 0x01
    // terminator appended next.
    if (c == '\0') key += '\xff';
    if (c == '\xff') key += '\0';
  }
  key += std::string("\0\x01", 2);
  unsignedNumber(key, start.size());
  for (size_t d = 0; d < start.size(); ++d) {
    signedNumber(key, start[d]);
    signedNumber(key, length[d]);
  }
  return key;
}

std::string objectGraphTensorOf(const std::string& serializedGraph, uint32_t skipped) {
  // Ten bytes fit the longest varint64, followed by the four little-endian bytes of `skipped`.
  uint8_t prefix[10 + 4];  // the longest varint, then the 4 bytes
  uint8_t* end =
      google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(serializedGraph.size(), prefix);
  end = google::protobuf::io::CodedOutputStream::WriteLittleEndian32ToArray(skipped, end);
  return std::string(reinterpret_cast<const char*>(prefix), end - prefix) + serializedGraph;
}

std::unique_ptr<Message> parseText(const std::string& typeName, const std::string& text) {
  auto message = newMessage(typeName);
  mergeText(text, *message);
  return message;
}

std::unique_ptr<Message> parseBinary(const std::string& typeName, const std::string& bytes) {
  auto message = newMessage(typeName);
  if (!message->ParseFromString(bytes)) throw std::runtime_error("Bad " + typeName + " bytes");
  return message;
}

std::map<std::string, std::string> readIndexTable(const std::string& indexPath) {
  uint64_t size = 0;
  // Opens the table with default Options and reads every entry into a key-sorted map; iterator
  // errors surface only after the loop, through status().
  throwIfNotOk(leveldb::Env::Default()->GetFileSize(indexPath, &size));
  leveldb::RandomAccessFile* opened = nullptr;
  throwIfNotOk(leveldb::Env::Default()->NewRandomAccessFile(indexPath, &opened));
  const std::unique_ptr<leveldb::RandomAccessFile> file(opened);
  leveldb::Table* table = nullptr;
  // The table uses the file without owning it, so tableOwner is declared after file and destroyed
  // before it.
  throwIfNotOk(leveldb::Table::Open(leveldb::Options(), file.get(), size, &table));
  const std::unique_ptr<leveldb::Table> tableOwner(table);
  const std::unique_ptr<leveldb::Iterator> iterator(table->NewIterator(leveldb::ReadOptions()));
  std::map<std::string, std::string> values;
  for (iterator->SeekToFirst(); iterator->Valid(); iterator->Next()) {
    values[iterator->key().ToString()] = iterator->value().ToString();
  }
  throwIfNotOk(iterator->status());
  return values;
}

std::unique_ptr<Message> decodeObjectGraphTensor(const std::string& tensor) {
  google::protobuf::io::CodedInputStream input(reinterpret_cast<const uint8_t*>(tensor.data()),
                                               static_cast<int>(tensor.size()));
  // Reverses objectGraphTensorOf: reads the varint length, skips the four bytes, and refuses a
  // length longer than what remains, so substr is never short.
  uint64_t length = 0;
  if (!input.ReadVarint64(&length) || !input.Skip(4) ||
      length > tensor.size() - input.CurrentPosition()) {
    throw std::runtime_error("Bad object graph tensor");
  }
  return parseBinary("tensorflow.TrackableObjectGraph",
                     tensor.substr(input.CurrentPosition(), length));
}

// A negative shard count still goes into the header as given but leaves no shard buffers, so every
// putTensor call then throws.
CheckpointWriter::CheckpointWriter(int32_t numShards)
    : objectGraph_(newMessage("tensorflow.TrackableObjectGraph")),
      shards_(numShards < 0 ? 0 : numShards) {
  // The header is stored under the empty key, which sorts before every other key in the table.
  setHeader("num_shards: " + std::to_string(numShards) + " version { producer: 1 }");
}

void CheckpointWriter::putTensor(const std::string& key, int32_t dtype,
                                 const std::vector<int64_t>& shape, const std::string& bytes,
                                 int32_t shard, const std::string& entryText) {
  // Bounds-checked, so a shard outside the constructor's count throws before anything is recorded.
  std::string& data = shards_.at(shard);
  auto entry = newMessage("tensorflow.BundleEntryProto");
  setInt(*entry, "dtype", dtype);
  Message* shapeProto =
      entry->GetReflection()->MutableMessage(entry.get(), &fieldOf(*entry, "shape"));
  for (int64_t size : shape) {
    Message* dim =
        shapeProto->GetReflection()->AddMessage(shapeProto, &fieldOf(*shapeProto, "dim"));
    setInt(*dim, "size", size);
  }
  setInt(*entry, "shard_id", shard);
  // The offset is the shard's current length, so tensors lie back to back in the order they are
  // put.
  setInt(*entry, "offset", static_cast<int64_t>(data.size()));
  setInt(*entry, "size", static_cast<int64_t>(bytes.size()));
  setInt(*entry, "crc32c", recordedChecksum(dtype, shape, bytes));
  // Merged last, so the entry text can override any field set above; merging appends to repeated
  // fields such as shape dims.
  mergeText(entryText, *entry);
  data += bytes;
  // A key put twice keeps only its last entry, but both copies of the bytes stay in the shard.
  entries_[key] = entry->SerializeAsString();
}

int CheckpointWriter::addVariable(const std::string& key, int32_t dtype,
                                  const std::vector<int64_t>& shape, const std::string& bytes,
                                  int32_t shard, const std::string& entryText) {
  putTensor(key, dtype, shape, bytes, shard, entryText);
  // The node text declares exactly one attribute, which is then given the key as both its full
  // name and its checkpoint key.
  const int node = addNode(R"(attributes { name: "VARIABLE_VALUE" })");
  Message& attribute = const_cast<Message&>(
      *messageFields(*messageFields(*objectGraph_, "nodes")[node], "attributes")[0]);
  attribute.GetReflection()->SetString(&attribute, &fieldOf(attribute, "full_name"), key);
  attribute.GetReflection()->SetString(&attribute, &fieldOf(attribute, "checkpoint_key"), key);
  return node;
}

int CheckpointWriter::addNode(const std::string& nodeText) {
  // Node ids are positions in the repeated nodes field, so the new node's id is the count before
  // it is added.
  const int node = static_cast<int>(messageFields(*objectGraph_, "nodes").size());
  Message* added =
      objectGraph_->GetReflection()->AddMessage(objectGraph_.get(), &fieldOf(*objectGraph_, "nodes"));
  mergeText(nodeText, *added);
  return node;
}

// Stores the value verbatim under `key`, replacing any entry there, including the header when the
// key is empty.
void CheckpointWriter::putRaw(const std::string& key, std::string value) {
  entries_[key] = std::move(value);
}

void CheckpointWriter::erase(const std::string& key) { entries_.erase(key); }

// Replaces the whole header; the constructor's call sets num_shards from its argument.
void CheckpointWriter::setHeader(const std::string& headerText) {
  entries_[std::string()] =
      parseText("tensorflow.BundleHeaderProto", headerText)->SerializeAsString();
}

std::string CheckpointWriter::objectGraphTensor(uint32_t skipped) const {
  return objectGraphTensorOf(objectGraph_->SerializeAsString(), skipped);
}

void CheckpointWriter::addPartitionedVariable(const std::string& key, int32_t dtype,
                                              const std::vector<int64_t>& shape,
                                              const std::vector<WrittenSlice>& slices) {
  // Each slice adds one slices block to the variable's entry text, and its bytes become a separate
  // tensor under the encoded slice key. A negative length stands for a full extent and is written
  // as an empty extent.
  std::string slicesText;
  for (const WrittenSlice& slice : slices) {
    slicesText += "slices {";
    std::vector<int64_t> storedShape = slice.storedShape;
    for (size_t d = 0; d < slice.start.size(); ++d) {
      if (slice.length[d] < 0) {
        slicesText += " extent { }";
      } else {
        slicesText += " extent { start: " + std::to_string(slice.start[d]) +
                      " length: " + std::to_string(slice.length[d]) + " }";
      }
      if (slice.storedShape.empty()) {
        // Without an explicit storedShape, each dimension stores the slice length, or the
        // variable's dimension for a full extent; beyond the variable's rank, the negative length
        // is kept as it is.
        storedShape.push_back(slice.length[d] < 0 && d < shape.size() ? shape[d] : slice.length[d]);
      }
    }
    slicesText += " }";
    // A negative slice dtype means the variable's own dtype.
    putTensor(encodedSliceKey(key, slice.start, slice.length), slice.dtype < 0 ? dtype : slice.dtype,
              storedShape, slice.bytes, slice.shard);
  }
  // The variable's own entry has zero bytes in shard 0 and carries the slices text merged over it.
  putTensor(key, dtype, shape, "", 0, slicesText);
}

void CheckpointWriter::putObjectGraphTensor(const std::string& tensor, int32_t shard,
                                            const std::string& entryText) {
  putTensor(kObjectGraphKey, kString, {}, tensor, shard, entryText);
  // Marks the graph as put, so write() does not add the default one.
  objectGraphPut_ = true;
}

void CheckpointWriter::write(const std::string& indexPath) {
  // Runs first, so the object graph entry is in entries_ before the table is built.
  if (!objectGraphPut_) putObjectGraphTensor(objectGraphTensor());

  leveldb::WritableFile* opened = nullptr;
  throwIfNotOk(leveldb::Env::Default()->NewWritableFile(indexPath, &opened));
  const std::unique_ptr<leveldb::WritableFile> file(opened);
  leveldb::TableBuilder builder(leveldb::Options(), file.get());
  // TableBuilder::Add needs keys in increasing order, so entries_ must iterate sorted by key.
  for (const auto& [key, value] : entries_) builder.Add(key, value);
  throwIfNotOk(builder.Finish());
  throwIfNotOk(file->Close());

  // Every shard file is written, empty ones included, under the name shardPath gives for the index
  // path.
  for (size_t shard = 0; shard < shards_.size(); ++shard) {
    const std::string path =
        shardPath(indexPath, static_cast<int>(shard), static_cast<int>(shards_.size()));
    // trunc replaces any earlier file; only the flush result is checked, and the stream closes at
    // the end of the iteration.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(shards_[shard].data(), static_cast<std::streamsize>(shards_[shard].size()));
    if (!out.flush()) throw std::runtime_error("Cannot write " + path);
  }
}

}  // namespace graphport::testing
