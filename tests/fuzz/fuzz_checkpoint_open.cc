// Fuzzes opening a checkpoint: the index table, its header and the object
// graph.  Bit 0 of the first byte chooses the input's form: the raw bytes of
// an index file, or a well-formed table whose header value, object-graph
// entry and shard bytes come from the input.  Bit 1 turns checksum
// verification off, so that mutated inputs also reach the checks behind it.
#include <cstdint>
#include <exception>

#include <google/protobuf/stubs/logging.h>

#include "fuzz_input.h"
#include "graphport/checkpoint/checkpoint_reader.h"
#include "graphport/checkpoint/testing/checkpoint_writer.h"
#include "scratch_file.h"

// Protobuf logs every malformed string it parses; the fuzzer makes many.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string indexPath = scratchFolder() + "/open.index";
  FuzzInput input(data, size);
  const auto mode = input.take<uint8_t>();
  const graphport::CheckpointReaderOptions options{(mode & 2) == 0};
  if (mode % 2 == 0) {
    writeScratchFile(indexPath, input.rest());
  } else {
    graphport::testing::CheckpointWriter writer;
    writer.putObjectGraphTensor("");  // its entry is replaced below
    writer.putRaw("", input.takeString());
    writer.putRaw(graphport::kObjectGraphKey, input.takeString());
    writer.shards()[0] = input.rest();
    writer.write(indexPath);
  }
  try {
    graphport::CheckpointReader reader(indexPath, options);
  } catch (const std::exception&) {
  }
  return 0;
}
