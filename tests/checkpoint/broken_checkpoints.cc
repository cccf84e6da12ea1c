// The broken checkpoints that both the reader tests and the module tests
// run: every way a file from elsewhere can lie about its content.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "checkpoint_test_support.h"

namespace graphport::testing {
namespace {

using Stage = BrokenCheckpoint::Stage;

// One float [2] variable in shard 0; its node number.
int oneVariable(CheckpointWriter& w) {
  return w.addVariable("v", kFloat, {2}, bytesOf<float>({1, 2}));
}

// One variable whose entry is bent by `entryText`.
std::function<int(CheckpointWriter&)> variableWith(int32_t dtype, std::vector<int64_t> shape,
                                                   std::string bytes, std::string entryText) {
  return [=](CheckpointWriter& w) { return w.addVariable("v", dtype, shape, bytes, 0, entryText); };
}

// One variable, with the object graph tensor replaced by `tensor`.
std::function<int(CheckpointWriter&)> graphTensor(std::string tensor, std::string entryText = "") {
  return [=](CheckpointWriter& w) {
    const int node = oneVariable(w);
    w.putObjectGraphTensor(tensor, 0, entryText);
    return node;
  };
}

std::function<int(CheckpointWriter&)> header(std::string text) {
  return [=](CheckpointWriter& w) {
    w.setHeader(text);
    return oneVariable(w);
  };
}

std::function<void(const std::string&)> replaceIndex(std::string bytes) {
  return [=](const std::string& index) { replaceWithFile(index, bytes); };
}

const std::string kFourBytes("\0\0\0\0", 4);

}  // namespace

std::vector<BrokenCheckpoint> brokenCheckpoints() {
  const std::string int32Pair = bytesOf<int32_t>({7, 8});
  return {
      // Index file.
      {"IndexMissing", oneVariable, [](const std::string& index) { std::remove(index.c_str()); },
       Stage::kConstruction, "NotFound: "},
      {"IndexEmpty", oneVariable, replaceIndex(""), Stage::kConstruction, "Invalid argument"},
      {"IndexShorterThanFooter", oneVariable, replaceIndex(std::string(20, 'x')),
       Stage::kConstruction, "file is too short to be an sstable"},
      {"IndexNotATable", oneVariable, replaceIndex(std::string(200, 'x')), Stage::kConstruction,
       "not an sstable (bad magic number)"},
      {"IndexTruncated", oneVariable,
       [](const std::string& index) { resizeFile(index, fileBytes(index).size() / 2); },
       Stage::kConstruction, "bad magic number"},
      {"IndexDataBlockGarbled", oneVariable,
       [](const std::string& index) { overwriteFile(index, std::string(24, '\xa5')); },
       Stage::kConstruction, "Corruption: "},
      {"IndexIsFolder", oneVariable,
       [](const std::string& index) {
         std::remove(index.c_str());
         std::filesystem::create_directory(index);
       },
       Stage::kConstruction, "IO error: "},
      {"IndexIsFifo", oneVariable,
       [](const std::string& index) {
         std::remove(index.c_str());
         mkfifo(index.c_str(), 0600);
       },
       Stage::kConstruction, "not a regular file"},
      // Header.
      {"HeaderMissing",
       [](CheckpointWriter& w) {
         w.erase("");
         return oneVariable(w);
       },
       nullptr, Stage::kConstruction, "Entry not found"},
      {"HeaderNotAMessage",
       [](CheckpointWriter& w) {
         w.putRaw("", "\xff\xff\xff");
         return oneVariable(w);
       },
       nullptr, Stage::kConstruction, "An unexpected message was found"},
      {"ShardCountZero", header("num_shards: 0"), nullptr, Stage::kConstruction,
       "Shard 0 is not one of the 0 shards"},
      {"ShardCountNegative", header("num_shards: -3"), nullptr, Stage::kConstruction,
       "negative shard count (-3)"},
      {"ShardCountSixDigits", header("num_shards: 100000"), nullptr, Stage::kConstruction,
       "Shard number 100000 needs more than five digits"},
      // Object graph.
      {"ObjectGraphMissing",
       [](CheckpointWriter& w) {
         const int node = oneVariable(w);
         w.putObjectGraphTensor(w.objectGraphTensor());
         w.erase("_CHECKPOINTABLE_OBJECT_GRAPH");
         return node;
       },
       nullptr, Stage::kConstruction, "Entry not found"},
      {"ObjectGraphNotAMessage", graphTensor("\x03" + kFourBytes + "\xff\xff\xff"), nullptr,
       Stage::kConstruction, "An unexpected message was found."},
      {"ObjectGraphEndsInVarint", graphTensor("\x80\x80"), nullptr, Stage::kConstruction,
       "ends inside its length"},
      {"ObjectGraphVarintTooLong", graphTensor(std::string(11, '\xff') + kFourBytes), nullptr,
       Stage::kConstruction, "ends inside its length"},
      {"ObjectGraphEndsInSkippedBytes", graphTensor(std::string("\x00\x01\x02", 3)), nullptr,
       Stage::kConstruction, "ends inside its length checksum"},
      {"ObjectGraphLongerThanTensor", graphTensor("\x64" + kFourBytes + std::string(10, '\0')),
       nullptr, Stage::kConstruction, "length 100 exceeds the 10 bytes left"},
      {"ObjectGraphLengthBeyondInt", graphTensor("\x80\x80\x80\x80\x10" + kFourBytes), nullptr,
       Stage::kConstruction, "length 4294967296 exceeds"},
      {"ObjectGraphShardPastEnd", graphTensor(kFourBytes + "\0", "shard_id: 1"), nullptr,
       Stage::kConstruction, "Shard 1 is not one of the 1 shards"},
      {"ObjectGraphBeyondShardEnd", graphTensor(kFourBytes + "\0", "offset: 1000"), nullptr,
       Stage::kConstruction, "beyond the end of data shard"},
      {"ObjectGraphSizeBeyondInt", graphTensor(kFourBytes + "\0", "size: 2147483648"), nullptr,
       Stage::kConstruction, "too long to parse"},
      {"ObjectGraphShardFileMissing", oneVariable,
       [](const std::string& index) { std::remove(shardPath(index, 0, 1).c_str()); },
       Stage::kConstruction, "missing or not a regular file"},
      // Node number.
      {"NodePastEnd", [](CheckpointWriter& w) { return oneVariable(w) + 1; }, nullptr,
       Stage::kVariableRead, "Node 1 is not one of the 1 nodes"},
      {"NodeNegative", [](CheckpointWriter& w) { return oneVariable(w) - 1; }, nullptr,
       Stage::kVariableRead, "Node -1 is not one of the 1 nodes"},
      // Variable entry.
      {"VariableKeyMissing",
       [](CheckpointWriter& w) {
         w.putTensor("a", kFloat, {}, bytesOf<float>({1}));
         w.putTensor("c", kFloat, {}, bytesOf<float>({3}));
         return w.addNode(R"(attributes { name: "VARIABLE_VALUE" checkpoint_key: "b" })");
       },
       nullptr, Stage::kVariableRead, "Entry not found"},
      {"VariableKeyIsPrefixOfAnother",
       [](CheckpointWriter& w) {
         w.putTensor("vv", kFloat, {}, bytesOf<float>({1}));
         return w.addNode(R"(attributes { name: "VARIABLE_VALUE" checkpoint_key: "v" })");
       },
       nullptr, Stage::kVariableRead, "Entry not found"},
      {"VariableEntryNotAMessage",
       [](CheckpointWriter& w) {
         w.putRaw("v", "\xff\xff");
         return w.addNode(R"(attributes { name: "VARIABLE_VALUE" checkpoint_key: "v" })");
       },
       nullptr, Stage::kVariableRead, "An unexpected message was found"},
      {"ShardIdPastEnd",
       [](CheckpointWriter& w) {
         return w.addVariable("v", kFloat, {1}, bytesOf<float>({1}), 1, "shard_id: 2");
       },
       nullptr, Stage::kVariableRead, "Shard 2 is not one of the 2 shards", 2},
      {"ShardIdNegative", variableWith(kFloat, {1}, bytesOf<float>({1}), "shard_id: -1"), nullptr,
       Stage::kVariableRead, "Shard -1 is not one of the 1 shards"},
      {"ShardFileMissing",
       [](CheckpointWriter& w) {
         return w.addVariable("v", kFloat, {1}, bytesOf<float>({1}), 1);
       },
       [](const std::string& index) { std::remove(shardPath(index, 1, 2).c_str()); },
       Stage::kVariableRead, "missing or not a regular file", 2},
      {"ShardFileIsFolder",
       [](CheckpointWriter& w) {
         return w.addVariable("v", kFloat, {1}, bytesOf<float>({1}), 1);
       },
       [](const std::string& index) {
         std::remove(shardPath(index, 1, 2).c_str());
         std::filesystem::create_directory(shardPath(index, 1, 2));
       },
       Stage::kVariableRead, "missing or not a regular file", 2},
      {"ShardFileTruncated",
       [](CheckpointWriter& w) {
         return w.addVariable("v", kFloat, {2}, bytesOf<float>({1, 2}), 1);
       },
       [](const std::string& index) { resizeFile(shardPath(index, 1, 2), 7); },
       Stage::kVariableRead, "The 8 bytes at offset 0 lie beyond the end", 2},
      {"OffsetPastShardEnd", variableWith(kInt32, {2}, int32Pair, "offset: 1000"), nullptr,
       Stage::kVariableRead, "beyond the end of data shard"},
      {"SizePastShardEnd", variableWith(kFloat, {1000}, int32Pair, "size: 4000"), nullptr,
       Stage::kVariableRead, "The 4000 bytes at offset"},
      {"SizeFarBeyondMemory", variableWith(kInt32, {2}, int32Pair, "size: 4611686018427387904"),
       nullptr, Stage::kVariableRead, "beyond the end of data shard"},
      {"OffsetPlusSizeOverflows",
       variableWith(kInt32, {2}, int32Pair, "offset: 9223372036854775000 size: 8"), nullptr,
       Stage::kVariableRead, "beyond the end of data shard"},
      {"OffsetNegative", variableWith(kInt32, {2}, int32Pair, "offset: -4"), nullptr,
       Stage::kVariableRead, "Negative offset -4"},
      {"SizeNegative", variableWith(kInt32, {2}, int32Pair, "size: -8"), nullptr,
       Stage::kVariableRead, "or size -8"},
      {"FloatSizeBelowShape", variableWith(kFloat, {2, 3}, bytesOf<float>({1, 2, 3, 4, 5}), ""),
       nullptr, Stage::kVariableRead, "stores 20 bytes but its shape needs 24"},
      {"DoubleSizeAboveShape", variableWith(kDouble, {2}, bytesOf<double>({1, 2, 3}), ""),
       nullptr, Stage::kVariableRead, "stores 24 bytes but its shape needs 16"},
      {"DimensionNegative", variableWith(kFloat, {3, -1}, "", ""), nullptr, Stage::kVariableRead,
       "a dimension of size -1"},
      {"DimensionBeyondInt32", variableWith(kFloat, {4294967298}, bytesOf<float>({1, 2}), ""),
       nullptr, Stage::kVariableRead, "a dimension of size 4294967298"},
      {"ElementCountOverflows",
       variableWith(kFloat, {2147483647, 2147483647, 2147483647}, bytesOf<float>({1}), ""),
       nullptr, Stage::kVariableRead, "more elements than can be addressed"},
  };
}

}  // namespace graphport::testing
