// Fuzzes velmar-tf's listing over hostile object graphs.  The first byte
// chooses the input's form: the raw bytes of the serialized graph, or a
// graph built node by node from the input (children anywhere, in or out of
// range, cycles and shared nodes, names of any bytes, slot references, an
// optional long chain and a wide fan-out), with index entries for some of
// the variables it names.  Listing must either succeed or raise tfinspect's
// error; every listed variable is then read.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "../tfinspect/graph_bytes.h"
#include "fuzz_input.h"
#include "graphport/checkpoint/testing/checkpoint_writer.h"
#include "scratch_file.h"
#include "tfinspect/checkpoint.h"
#include "tfinspect/error.h"
#include "tfinspect/listing.h"
#include "tfinspect/tensor_stream.h"

namespace {

using graphport::testing::CheckpointWriter;
using tfinspect::testing::GraphBytes;

// Node flags.
constexpr uint8_t kVariable = 1;       // the node names key "k<node>"
constexpr uint8_t kInIndex = 2;        // and that key has an entry
constexpr uint8_t kSlot = 4;           // the node holds one slot reference
constexpr uint8_t kChildCount = 0x38;  // bits 3-5: 0 to 7 children

// A graph built from the input; `keys` receives the variable keys to put.
std::string builtGraph(FuzzInput& input, std::vector<std::string>& keys) {
  const int count = input.take<uint8_t>() + 1;
  const uint8_t extras = input.take<uint8_t>();
  GraphBytes graph;
  for (int node = 0; node < count; ++node) {
    const uint8_t flags = input.take<uint8_t>();
    std::vector<GraphBytes::Child> children;
    for (int c = 0; c < (flags & kChildCount) >> 3; ++c) {
      // int8: a few ids lie outside the graph, below it or just past it.
      const int64_t id = static_cast<int8_t>(input.take<uint8_t>()) % (count + 2);
      children.push_back({id, input.takeString()});
    }
    if (node == 0 && (extras & 1)) {  // wide fan-out from the root
      for (int c = 0; c < 3000; ++c) children.push_back({c % count, std::to_string(c)});
    }
    std::vector<GraphBytes::Slot> slots;
    if (flags & kSlot) {
      slots.push_back({static_cast<int8_t>(input.take<uint8_t>()) % (count + 2), input.takeString(),
                       static_cast<int8_t>(input.take<uint8_t>()) % (count + 2)});
    }
    const std::string key = (flags & kVariable) ? "k" + std::to_string(node) : "";
    if (!key.empty() && (flags & kInIndex)) keys.push_back(key);
    graph.node(children, key, slots);
  }
  if (extras & 2) {  // a long chain hanging off the last node, a variable at its end
    const int length = 400 + 10 * (extras >> 2);
    for (int link = 0; link < length; ++link) graph.node({{count + link + 1, "x"}});
    graph.node({}, "chain");
    keys.push_back("chain");
  }
  return graph.bytes();
}

}  // namespace

// Protobuf logs every malformed string it parses; the fuzzer makes many.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string indexPath = scratchFolder() + "/tf_ls.index";
  FuzzInput input(data, size);
  std::vector<std::string> keys;
  std::string graph;
  if (input.take<uint8_t>() % 2 == 0) {
    graph = builtGraph(input, keys);
  } else {
    for (int k = 0; k < 8; ++k) keys.push_back("k" + std::to_string(k));
    graph = input.rest();
  }
  CheckpointWriter writer;
  for (const std::string& key : keys) {
    writer.putTensor(key, graphport::testing::kFloat, {2}, std::string(8, '\x01'));
  }
  writer.putObjectGraphTensor(graphport::testing::objectGraphTensorOf(graph));
  writer.write(indexPath);
  try {
    tfinspect::Checkpoint checkpoint(indexPath);
    tfinspect::variablesJson(checkpoint);
    tfinspect::variablesTable(checkpoint);
    for (const tfinspect::Variable& variable : checkpoint.variables()) {
      tfinspect::TensorStream stream(checkpoint, variable,
                                     tfinspect::outputFormat(checkpoint, variable, {}));
      char buffer[64];
      while (stream.read(buffer, sizeof buffer) != 0) {
      }
    }
  } catch (const tfinspect::Error&) {
  }
  return 0;
}
