// Writes the seed corpora of the fuzz targets:
//   fuzz_seeds DIR  ->  DIR/saved_model/, DIR/checkpoint_open/, DIR/checkpoint_variable/
#include <leveldb/env.h>
#include <leveldb/options.h>
#include <leveldb/table_builder.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "graphport/checkpoint/crc32c.h"
#include "graphport/checkpoint/tensor_checksum.h"
#include "graphport/checkpoint/testing/checkpoint_writer.h"
#include "tensorflow/core/protobuf/saved_model.pb.h"
#include "tensorflow/core/protobuf/tensor_bundle.pb.h"
#include "tensorflow/core/protobuf/trackable_object_graph.pb.h"
#include "variable_checkpoint.h"

namespace {

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// `bytes` with the lowest bit of the byte at `at` flipped.
std::string flipBit(std::string bytes, size_t at) {
  bytes.at(at) ^= 0x01;
  return bytes;
}

std::string lengthPrefixed(const std::string& bytes) {
  const auto length = static_cast<uint16_t>(bytes.size());
  return std::string(reinterpret_cast<const char*>(&length), 2) + bytes;
}

// The object graph's string tensor: varint length, 4 bytes, the graph.
std::string objectGraphTensor(const tensorflow::TrackableObjectGraph& graph) {
  const std::string bytes = graph.SerializeAsString();
  std::string tensor;
  for (uint64_t length = bytes.size(); ; length >>= 7) {
    tensor.push_back(static_cast<char>((length & 0x7f) | (length >= 0x80 ? 0x80 : 0)));
    if (length < 0x80) break;
  }
  return tensor + std::string(4, '\0') + bytes;
}

// An index table of many small Snappy-compressed blocks (a header and a
// run of tensor entries), so the fuzzer starts from multi-block tables too.
std::string manyBlockIndex(const std::string& path) {
  leveldb::Options options;
  options.block_size = 64;
  options.block_restart_interval = 2;
  options.compression = leveldb::kSnappyCompression;
  leveldb::WritableFile* file = nullptr;
  if (!leveldb::Env::Default()->NewWritableFile(path, &file).ok()) std::abort();
  {
    leveldb::TableBuilder builder(options, file);
    tensorflow::BundleHeaderProto header;
    header.set_num_shards(1);
    builder.Add("", header.SerializeAsString());
    tensorflow::BundleEntryProto entry;
    entry.set_dtype(tensorflow::DT_FLOAT);
    entry.mutable_shape()->add_dim()->set_size(2);
    entry.set_size(8);
    for (char key = 'A'; key <= 'z'; ++key) builder.Add(std::string(1, key), entry.SerializeAsString());
    if (!builder.Finish().ok()) std::abort();
  }
  file->Close();
  delete file;
  return readFile(path);
}

std::string savedModelSeed() {
  tensorflow::SavedModel model;
  model.set_saved_model_schema_version(1);
  tensorflow::MetaGraphDef* meta = model.add_meta_graphs();
  meta->mutable_meta_info_def()->add_tags("serve");
  tensorflow::NodeDef* node = meta->mutable_graph_def()->add_node();
  node->set_name("x");
  node->set_op("Const");
  (*node->mutable_attr())["dtype"].set_type(tensorflow::DT_FLOAT);
  tensorflow::TensorProto* value = (*node->mutable_attr())["value"].mutable_tensor();
  value->set_dtype(tensorflow::DT_FLOAT);
  value->add_float_val(1.5f);
  (*meta->mutable_signature_def())["serving_default"].set_method_name("predict");
  meta->mutable_object_graph_def()->add_nodes()->mutable_variable()->set_name("v");
  return model.SerializeAsString();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string root = argv[1];
  for (const char* folder : {"", "/saved_model", "/checkpoint_open", "/checkpoint_variable"}) {
    mkdir((root + folder).c_str(), 0755);
  }
  writeFile(root + "/saved_model/small", savedModelSeed());
  writeFile(root + "/saved_model/empty", "");

  // Raw index files: a sound checkpoint's, also with checksums off, and
  // with a flipped bit in its data block or in its index block's checksum
  // (the last byte before the 48-byte footer).
  const std::string scratch = root + "/scratch.index";
  variableCheckpoint().write(scratch);
  const std::string rawIndex = readFile(scratch);
  const std::string verify(1, '\0');
  const std::string rawUnverified(1, '\2');
  writeFile(root + "/checkpoint_open/raw", verify + rawIndex);
  writeFile(root + "/checkpoint_open/raw_unverified", rawUnverified + rawIndex);
  writeFile(root + "/checkpoint_open/raw_data_block_flipped", verify + flipBit(rawIndex, 0));
  writeFile(root + "/checkpoint_open/raw_index_checksum_flipped",
            verify + flipBit(rawIndex, rawIndex.size() - 49));
  const std::string manyBlocks = manyBlockIndex(scratch);
  writeFile(root + "/checkpoint_open/raw_many_blocks", verify + manyBlocks);
  writeFile(root + "/checkpoint_open/raw_many_blocks_unverified", rawUnverified + manyBlocks);

  // The same checkpoint in structured form: header, graph entry, shard bytes.
  tensorflow::BundleHeaderProto header;
  header.set_num_shards(1);
  tensorflow::TrackableObjectGraph graph;
  auto* attribute = graph.add_nodes()->add_attributes();
  attribute->set_name("VARIABLE_VALUE");
  attribute->set_checkpoint_key("w");
  const std::string graphTensor = objectGraphTensor(graph);
  tensorflow::BundleEntryProto graphEntry;
  graphEntry.set_dtype(tensorflow::DT_STRING);
  graphEntry.set_size(static_cast<int64_t>(graphTensor.size()));
  graphEntry.set_crc32c(graphport::crc32c::mask(
      *graphport::stringTensorChecksum(graphTensor.data(), graphTensor.size(), 1)));
  const std::string structured = lengthPrefixed(header.SerializeAsString()) +
                                 lengthPrefixed(graphEntry.SerializeAsString());
  writeFile(root + "/checkpoint_open/structured", "\1" + structured + graphTensor);
  writeFile(root + "/checkpoint_open/structured_unverified", "\3" + structured + graphTensor);
  writeFile(root + "/checkpoint_open/structured_graph_flipped",
            "\1" + structured + flipBit(graphTensor, graphTensor.size() - 1));

  // A double scalar entry for variable "b" (node 1) whose bytes follow the
  // object graph in the shard.
  const int64_t offset = static_cast<int64_t>(variableCheckpoint().shards()[0].size());
  // Node 1 with checksums on (first byte 1) and off (5), and with a flipped
  // value bit.
  tensorflow::BundleEntryProto entry;
  entry.set_dtype(tensorflow::DT_DOUBLE);
  entry.set_offset(offset);
  entry.set_size(8);
  const double value = -0.0;
  const std::string valueBytes(reinterpret_cast<const char*>(&value), 8);
  entry.set_crc32c(graphport::crc32c::mask(graphport::crc32c::value(valueBytes.data(), 8)));
  const std::string variable = lengthPrefixed(entry.SerializeAsString());
  writeFile(root + "/checkpoint_variable/double", "\1" + variable + valueBytes);
  writeFile(root + "/checkpoint_variable/double_unverified", "\5" + variable + valueBytes);
  writeFile(root + "/checkpoint_variable/double_flipped", "\1" + variable + flipBit(valueBytes, 0));
  std::remove(scratch.c_str());
  return 0;
}
