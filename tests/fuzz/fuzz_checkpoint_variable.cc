// Fuzzes reading a variable: a checkpoint with a sound header and object
// graph whose variable entry, node number and shard bytes come from the
// input, read and converted to a host array as the "checkpoint" command does.
// The first byte's bits 0-1 give the node number, bit 2 turns checksum
// verification off (the entry's checksum comes from the input too).
#include <cstdint>
#include <exception>

#include <google/protobuf/stubs/logging.h>

#include "fuzz_input.h"
#include "graphport/checkpoint/checkpoint_reader.h"
#include "graphport/checkpoint/values_array.h"
#include "scratch_file.h"
#include "variable_checkpoint.h"

// Protobuf logs every malformed string it parses; the fuzzer makes many.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string indexPath = scratchFolder() + "/variable.index";
  FuzzInput input(data, size);
  const auto first = input.take<uint8_t>();
  const int32_t node = first & 3;  // nodes 0..2 exist, 3 does not
  const graphport::CheckpointReaderOptions options{(first & 4) == 0};
  graphport::testing::CheckpointWriter writer = variableCheckpoint();
  writer.putRaw("b", input.takeString());
  writer.shards()[0] += input.rest();
  writer.write(indexPath);
  try {
    graphport::CheckpointReader reader(indexPath, options);
    graphport::TensorData tensor;
    if (reader.readVariable(node, tensor) && (tensor.dtype == 1 || tensor.dtype == 2)) {
      velmar::data::ArrayFactory factory;
      graphport::makeValuesArray(tensor);
      graphport::makeRankScalar(factory, tensor);
    }
  } catch (const std::exception&) {
  }
  return 0;
}
