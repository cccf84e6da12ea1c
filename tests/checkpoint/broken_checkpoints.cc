// The broken checkpoints that both the reader tests and the module tests
// run: every way a file from elsewhere can lie about its content.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "checkpoint_test_support.h"
#include "crafted_table.h"

namespace graphport::testing {
namespace {

using Stage = BrokenCheckpoint::Stage;
using crafted::block;
using crafted::entry;
using crafted::fixed32;
using crafted::footer;
using crafted::handle;
using crafted::varint;

// One float [2] variable in shard 0; its node number.
int oneVariable(CheckpointWriter& w) {
  // The node number comes straight from addVariable. NodePastEnd and NodeNegative shift it by one
  // in either direction. bytesOf packs the two floats into the 8 bytes that the [2] float shape
  // needs, and ShardFileTruncated's "8 bytes" message relies on that size.
  return w.addVariable("v", kFloat, {2}, bytesOf<float>({1, 2}));
}

// One variable whose entry is bent by `entryText`.
std::function<int(CheckpointWriter&)> variableWith(int32_t dtype, std::vector<int64_t> shape,
                                                   std::string bytes, std::string entryText) {
  // Every argument is captured by copy, so the lambda stays valid after this call returns. Shard 0
  // is passed explicitly, ahead of entryText. The cases built from this helper then differ only in
  // dtype, shape, stored bytes and the entry text, such as "offset: -4" in OffsetNegative.
  return [=](CheckpointWriter& w) { return w.addVariable("v", dtype, shape, bytes, 0, entryText); };
}

// One variable, with the object graph tensor replaced by `tensor`.
std::function<int(CheckpointWriter&)> graphTensor(std::string tensor, std::string entryText = "") {
  return [=](CheckpointWriter& w) {
    // The variable is added first, so its 8 bytes come before the graph tensor in shard 0. That is
    // why the graph cases further down place the tensor's length byte at offset 8.
    const int node = oneVariable(w);
    // Shard 0 and entryText let cases such as ObjectGraphShardPastEnd and
    // ObjectGraphBeyondShardEnd point the graph's entry elsewhere while the tensor bytes stay the
    // same.
    w.putObjectGraphTensor(tensor, 0, entryText);
    // The variable's node is returned, not anything about the graph. Every case built from this
    // helper expects failure at construction, so the node is never read.
    return node;
  };
}

// Replaces the bundle header with `text` before the variable is added. Every case built from it
// expects failure at construction, so the variable only keeps the rest of the checkpoint ordinary.
std::function<int(CheckpointWriter&)> header(std::string text) {
  return [=](CheckpointWriter& w) {
    w.setHeader(text);
    return oneVariable(w);
  };
}

// Returns a damager that discards whatever index the writer produced and puts `bytes` in its
// place. For example, replaceIndex("") is the IndexEmpty case.
std::function<void(const std::string&)> replaceIndex(std::string bytes) {
  return [=](const std::string& index) { replaceWithFile(index, bytes); };
}

// These fill the 4-byte length checksum that follows a graph tensor's length varint.
// ObjectGraphEndsInSkippedBytes shows that fewer than four bytes there are refused as ending
// inside the checksum.
const std::string kFourBytes("\0\0\0\0", 4);

// An index file found by fuzzing: its footer names an index block of about
// 2^63 bytes, which LevelDB allocated before reading.
const char kHugeIndexBlock[] =
    "\x00\x00\x06\x08\x01\x1a\x48\x45\x43\x4b\x50\x4f\x49\x4e\x54\x41"
    "\x42\x4c\x45\x5f\x01\x08\x62\x08\x02\x12\x00\x20\x08\x28\x08\x00"
    "\x00\x2d\x00\x01\x00\x00\x00\x00\x01\x21\x23\xe0\x00\x00\x00\x00"
    "\x01\x00\x00\x00\x00\xc0\xf2\xa1\xb0\x00\x01\x02\x63\x00\x52\x00"
    "\x00\x00\x00\x01\x00\x00\x00\x00\x19\xdb\x01\x43\x57\x08\x64\xfe"
    "\xff\xff\xff\xff\xff\xff\xff\x60\x01\x02\x28\x28\x0a\x4c\x45\x01"
    "\x5a\x77\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x3f\x00\x57\xfb\x80\x8b\x24\x75\x47\xdb";

// A table whose index block is `index`, naming no data blocks.
std::string tableWithIndex(crafted::StoredBlock index) {
  // No data block contents are given, so the callback receives an empty handle list and ignores
  // it. Any handle that `index` holds then names a block the table does not contain, which
  // DataBlockBeyondFile relies on.
  return crafted::tableFile({}, [=](const std::vector<std::string>&) { return index; });
}

// A table of one data block, `contents`, whose index block holds the
// entries `indexEntries` makes from the data block's handle, and `restarts`.
std::string tableWithData(
    const std::string& contents,
    std::function<std::string(const std::string& dataHandle)> indexEntries =
        [](const std::string& dataHandle) { return entry("~", dataHandle); },
    const std::vector<uint32_t>& restarts = {0}) {
  // handles[0] is the handle of the single data block written from `contents`. By default
  // indexEntries wraps it in one entry keyed "~", and restarts holds one restart point at 0. The
  // restart-point cases override restarts with {0, 1} and {0, 900}.
  return crafted::tableFile({contents}, [=](const std::vector<std::string>& handles) {
    // The entries and restarts are assembled by block(), so malformed restart tables reach the
    // file exactly as given.
    return crafted::StoredBlock{block(indexEntries(handles[0]), restarts)};
  });
}

// Names the data block in one index entry keyed "k". The restart-point cases then have exactly one
// entry, and a restart at 1 falls inside it.
std::string oneEntryNaming(const std::string& dataHandle) { return entry("k", dataHandle); }

void flipBit(const std::string& path, uint64_t at) {
  // The whole file is read and written back, so the flip works for index and shard files alike.
  std::string bytes = fileBytes(path);
  // Toggles the lowest bit of the byte at `at`. bytes.at throws std::out_of_range when `at` is
  // past the end, so a misplaced offset fails the case instead of writing outside the string.
  bytes.at(at) ^= 0x01;
  replaceWithFile(path, bytes);
}

// Flips a bit of the index file at the place `where` picks.  The writer's
// small tables hold one data block at offset 0, then the metaindex block,
// the index block and the footer; each block is followed by its compression
// type byte and checksum.
std::function<void(const std::string&)> flipIndexBit(
    std::function<uint64_t(const crafted::BlockPlaces&)> where) {
  return [=](const std::string& index) {
    // The block places are worked out afresh from the written index bytes each time, so `where`
    // follows the layout the writer actually produced. Example: each block is followed by 1 type
    // byte and 4 checksum bytes. So metaindexOffset - 5 is the data block's type byte,
    // metaindexOffset - 4 is its first checksum byte, and indexOffset + indexSize + 1 is the index
    // block's first checksum byte.
    flipBit(index, where(crafted::blockPlaces(fileBytes(index))));
  };
}

// Flips a bit of the single data shard at `at`.
std::function<void(const std::string&)> flipShardBit(uint64_t at) {
  // shardPath(index, 0, 1) is shard 0 of a one-shard checkpoint, the shard that oneVariable and
  // variableWith write into. Offsets are absolute in that file. For example, 100000 floats take
  // 400000 bytes, so 399999 is the last one, and 15 is the last byte of two doubles.
  return [=](const std::string& index) { flipBit(shardPath(index, 0, 1), at); };
}

// An index block as compressed and stored, whose checksum covers `over`.
crafted::StoredBlock snappyIndexChecksummedOver(
    std::function<std::string(const crafted::StoredBlock&, const std::string&)> over) {
  // The index block has one entry naming an empty block at offset 0. Its uncompressed contents are
  // kept so a checksum can be computed over them instead of over the stored bytes.
  const std::string contents = block(entry("k", handle(0, 0)));
  // Snappy compression makes the stored bytes differ from the contents, which keeps the two wrong
  // checksum variants below distinct.
  crafted::StoredBlock stored = crafted::snappyBlock(contents);
  // checksumOver replaces the bytes the checksum is computed over. The two cases compute it over
  // the uncompressed contents plus type byte 1, or over the stored bytes without the type byte.
  // Both must be refused, because the checksum covers the stored bytes followed by the type byte.
  stored.checksumOver = over(stored, contents);
  return stored;
}

// Two strings as a string tensor stores them: lengths 1 and 2, the lengths'
// checksum (not verified on its own), "abc".
const std::string kTwoStrings = std::string("\x01\x02", 2) + "\x0a\x0b\x0c\x0d" + "abc";

}  // namespace

// Each case has a name and a writer callback that builds the checkpoint and returns the node to
// read. It may add a damager for the written index path, or nullptr. It also gives the stage at
// which the failure must surface and text the error must contain. A trailing 2 appears on the
// cases whose variable lives in shard 1 of two.
std::vector<BrokenCheckpoint> brokenCheckpoints() {
  // Two int32 values make 8 bytes and are shared by the int32 cases. SizePastShardEnd pairs them
  // with a float [1000] shape, so the entry's size of 4000 overruns the 8 stored bytes.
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
         // Removing the file first lets create_directory take the same path, so the reader finds a
         // directory where the index was.
         std::remove(index.c_str());
         std::filesystem::create_directory(index);
       },
       Stage::kConstruction, "IO error: "},
      {"IndexIsFifo", oneVariable,
       [](const std::string& index) {
         // mkfifo also needs the path free. Under POSIX, opening a FIFO for reading blocks until a
         // writer appears. The case expects the FIFO to be refused as not a regular file.
         std::remove(index.c_str());
         mkfifo(index.c_str(), 0600);
       },
       Stage::kConstruction, "not a regular file"},
      // Index table blocks: each refused before LevelDB allocates or reads them.
      {"IndexFoundByFuzzing", oneVariable,
       replaceIndex(std::string(kHugeIndexBlock, sizeof kHugeIndexBlock - 1)),
       Stage::kConstruction, "Corruption: index block handle beyond the end of the file"},
      {"IndexBlockBeyondFile", oneVariable,
       replaceIndex(footer(handle(0, 0), handle(0, uint64_t{1} << 40))), Stage::kConstruction,
       "Corruption: index block handle beyond the end of the file"},
      {"IndexBlockSizeWrapsAround", oneVariable,
       replaceIndex(footer(handle(0, 0), handle(8, UINT64_MAX - 2))), Stage::kConstruction,
       "Corruption: index block handle beyond the end of the file"},
      {"FooterHandleUnreadable", oneVariable, replaceIndex(footer(std::string(40, '\x80'), "")),
       Stage::kConstruction, "Corruption: bad block handle in the footer"},
      {"IndexBlockTruncated", oneVariable,
       replaceIndex(tableWithIndex({block(varint(0) + varint(1) + varint(100) + "k" + "abc")})),
       Stage::kConstruction, "Corruption: index block has an entry running past its end"},
      {"IndexBlockEndsInEntryHeader", oneVariable,
       replaceIndex(tableWithIndex({block(std::string("\x00\x80", 2))})), Stage::kConstruction,
       "Corruption: index block ends inside an entry header"},
      {"IndexBlockRestartCountTooLarge", oneVariable,
       replaceIndex(tableWithIndex({entry("k", handle(0, 0)) + fixed32(0) + fixed32(1000)})),
       Stage::kConstruction, "Corruption: index block has a bad restart count (1000)"},
      {"IndexBlockShorterThanRestartCount", oneVariable, replaceIndex(tableWithIndex({"\x01"})),
       Stage::kConstruction, "Corruption: index block is too short for its restart count"},
      {"IndexRestartInsideEntry", oneVariable,
       replaceIndex(tableWithData(block(entry("a", "1")), oneEntryNaming, {0, 1})),
       Stage::kConstruction,
       "Corruption: index block has a restart point (1) out of order or inside an entry"},
      {"IndexRestartBeyondEntries", oneVariable,
       replaceIndex(tableWithData(block(entry("a", "1")), oneEntryNaming, {0, 900})),
       Stage::kConstruction, "Corruption: index block has a restart point (900) beyond"},
      {"IndexValueNotAHandle", oneVariable,
       replaceIndex(tableWithIndex({block(entry("k", "\x80"))})), Stage::kConstruction,
       "Corruption: index block entry is no block handle"},
      {"IndexBlockCompressionUnknown", oneVariable,
       replaceIndex(tableWithIndex({block(""), 7})), Stage::kConstruction,
       "Corruption: index block has unknown compression type 7"},
      {"IndexBlockSnappyLengthTooLarge", oneVariable,
       replaceIndex(tableWithIndex({varint(UINT32_MAX) + std::string(3, '\0'), 1})),
       Stage::kConstruction,
       "Corruption: index block claims 4294967295 uncompressed bytes, more than its 8"},
      {"IndexBlockSnappyCorrupted", oneVariable,
       replaceIndex(tableWithIndex({varint(8) + "\xff\xff\xff", 1})), Stage::kConstruction,
       "Corruption: index block has corrupted Snappy contents"},
      {"DataBlockBeyondFile", oneVariable,
       replaceIndex(tableWithIndex({block(entry("k", handle(0, uint64_t{1} << 40)))})),
       Stage::kConstruction, "Corruption: data block handle beyond the end of the file"},
      {"DataBlocksOverlap", oneVariable,
       replaceIndex(tableWithData(
           block(entry("a", "1")),
           [](const std::string& dataHandle) {
             // Both index entries carry the same data block handle, so the second block starts
             // where the first did instead of after it.
             return entry("a", dataHandle) + entry("b", dataHandle);
           })),
       Stage::kConstruction, "Corruption: data block handles overlap or are out of order"},
      // Key and value lengths whose 32-bit sum wraps to 1: LevelDB's bound
      // check passed and it copied a 4 GiB key.
      {"DataBlockEntryLengthsWrap", oneVariable,
       replaceIndex(tableWithData(block(varint(0) + varint(0xfffffffe) + varint(3) + "xyz"))),
       Stage::kConstruction, "Corruption: data block has an entry running past its end"},
      // Checksums of the index table's blocks, verified before any block is
      // used; each covers the stored (possibly compressed) bytes and the
      // compression type byte.
      {"DataBlockByteFlipped", oneVariable, flipIndexBit([](const auto&) { return 0; }),
       Stage::kConstruction, "Corruption: data block checksum mismatch"},
      {"DataBlockTypeFlipped", oneVariable,
       flipIndexBit([](const auto& places) { return places.metaindexOffset - 5; }),
       Stage::kConstruction, "Corruption: data block checksum mismatch"},
      {"DataBlockChecksumFlipped", oneVariable,
       flipIndexBit([](const auto& places) { return places.metaindexOffset - 4; }),
       Stage::kConstruction, "Corruption: data block checksum mismatch"},
      {"MetaindexBlockByteFlipped", oneVariable,
       flipIndexBit([](const auto& places) { return places.metaindexOffset; }),
       Stage::kConstruction, "Corruption: metaindex block checksum mismatch"},
      {"MetaindexBlockBeyondFile", oneVariable,
       [](const std::string& index) {
         // tableFile with no data blocks gives a well-formed table, whose last 48 bytes are the
         // footer.
         std::string file = crafted::tableFile({});  // its index block: 8 bytes at 0
         // The footer is rewritten so that only the metaindex handle points past the file, 2^40
         // bytes in. The index handle still names the real 8-byte block, which tests the metaindex
         // bound check on its own.
         file.replace(file.size() - 48, 48, footer(handle(0, uint64_t{1} << 40), handle(0, 8)));
         replaceWithFile(index, file);
       },
       Stage::kConstruction, "Corruption: metaindex block handle beyond the end of the file"},
      {"IndexBlockByteFlipped", oneVariable,
       flipIndexBit([](const auto& places) { return places.indexOffset; }),
       Stage::kConstruction, "Corruption: index block checksum mismatch"},
      {"IndexBlockChecksumFlipped", oneVariable,
       flipIndexBit([](const auto& places) { return places.indexOffset + places.indexSize + 1; }),
       Stage::kConstruction, "Corruption: index block checksum mismatch"},
      {"CompressedBlockChecksumOverUncompressedBytes", oneVariable,
       replaceIndex(tableWithIndex(snappyIndexChecksummedOver(
           [](const auto&, const std::string& contents) { return contents + '\x01'; }))),
       Stage::kConstruction, "Corruption: index block checksum mismatch"},
      {"BlockChecksumWithoutTypeByte", oneVariable,
       replaceIndex(tableWithIndex(snappyIndexChecksummedOver(
           [](const auto& stored, const std::string&) { return stored.bytes; }))),
       Stage::kConstruction, "Corruption: index block checksum mismatch"},
      // Header.
      {"HeaderMissing",
       [](CheckpointWriter& w) {
         // The header sits under the empty key, as the fixture tests' table.at("") also shows.
         // Erasing it before adding the variable leaves the header as the only thing missing.
         w.erase("");
         return oneVariable(w);
       },
       nullptr, Stage::kConstruction, "Entry not found"},
      {"HeaderNotAMessage",
       [](CheckpointWriter& w) {
         // Three 0xff bytes under the header key cannot parse as a message, so the failure comes
         // before any shard or the graph is read.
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
         // The writer's own graph tensor is written out and its key is then erased. The shard
         // bytes stay ordinary and only the index entry is absent.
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
      // The object graph tensor (after v's 8 bytes: its 1-byte length, the
      // 4 bytes that checksum the length, the graph) against its entry.
      {"ObjectGraphByteFlipped", oneVariable,
       [](const std::string& index) {
         // The last byte of the shard is the graph's last byte, because the graph is written after
         // v. Flipping it damages the graph while the length and its checksum stay intact. In the
         // next case, offset 9 is the first length-checksum byte: v's bytes are 0 to 7 and the
         // length byte is at 8.
         flipBit(shardPath(index, 0, 1), fileBytes(shardPath(index, 0, 1)).size() - 1);
       },
       Stage::kConstruction, "Checksum mismatch in entry _CHECKPOINTABLE_OBJECT_GRAPH: its"},
      {"ObjectGraphLengthChecksumFlipped", oneVariable, flipShardBit(9), Stage::kConstruction,
       "Checksum mismatch in entry _CHECKPOINTABLE_OBJECT_GRAPH"},
      {"ObjectGraphEntryChecksumFlipped",
       graphTensor(CheckpointWriter().objectGraphTensor(), "crc32c: 7"), nullptr,
       Stage::kConstruction, "Checksum mismatch in entry _CHECKPOINTABLE_OBJECT_GRAPH"},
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
         // Keys "a" and "c" surround the absent "b". A lookup that settled for the nearest key
         // would find a neighbour instead of failing with Entry not found.
         w.putTensor("a", kFloat, {}, bytesOf<float>({1}));
         w.putTensor("c", kFloat, {}, bytesOf<float>({3}));
         // addNode builds a node from text alone, so its checkpoint_key can name a key that has no
         // tensor.
         return w.addNode(R"(attributes { name: "VARIABLE_VALUE" checkpoint_key: "b" })");
       },
       nullptr, Stage::kVariableRead, "Entry not found"},
      {"VariableKeyIsPrefixOfAnother",
       [](CheckpointWriter& w) {
         // "vv" begins with "v", so a lookup that matched by prefix would accept it; the case
         // demands an exact match.
         w.putTensor("vv", kFloat, {}, bytesOf<float>({1}));
         return w.addNode(R"(attributes { name: "VARIABLE_VALUE" checkpoint_key: "v" })");
       },
       nullptr, Stage::kVariableRead, "Entry not found"},
      {"VariableEntryNotAMessage",
       [](CheckpointWriter& w) {
         // The bytes under "v" do not parse as an entry message. The node is only resolved when
         // read, so the failure comes at variable read, not construction.
         w.putRaw("v", "\xff\xff");
         return w.addNode(R"(attributes { name: "VARIABLE_VALUE" checkpoint_key: "v" })");
       },
       nullptr, Stage::kVariableRead, "An unexpected message was found"},
      {"ShardIdPastEnd",
       [](CheckpointWriter& w) {
         // The variable is written into shard 1 of two, but its entry text claims shard 2, one
         // past the last valid number.
         return w.addVariable("v", kFloat, {1}, bytesOf<float>({1}), 1, "shard_id: 2");
       },
       nullptr, Stage::kVariableRead, "Shard 2 is not one of the 2 shards", 2},
      {"ShardIdNegative", variableWith(kFloat, {1}, bytesOf<float>({1}), "shard_id: -1"), nullptr,
       Stage::kVariableRead, "Shard -1 is not one of the 1 shards"},
      {"ShardFileMissing",
       [](CheckpointWriter& w) {
         // Writing v into shard 1 lets the damager remove exactly the file this variable needs.
         // Construction must still succeed, so the failure appears only at variable read.
         return w.addVariable("v", kFloat, {1}, bytesOf<float>({1}), 1);
       },
       [](const std::string& index) { std::remove(shardPath(index, 1, 2).c_str()); },
       Stage::kVariableRead, "missing or not a regular file", 2},
      {"ShardFileIsFolder",
       [](CheckpointWriter& w) {
         return w.addVariable("v", kFloat, {1}, bytesOf<float>({1}), 1);
       },
       [](const std::string& index) {
         // A directory takes shard 1's name, so the path exists but is not a regular file. The
         // same message covers this case and the missing file.
         std::remove(shardPath(index, 1, 2).c_str());
         std::filesystem::create_directory(shardPath(index, 1, 2));
       },
       Stage::kVariableRead, "missing or not a regular file", 2},
      {"ShardFileTruncated",
       [](CheckpointWriter& w) {
         // Two floats make 8 bytes in shard 1. Resizing the file to 7 bytes cuts the last one, so
         // the 8 bytes at offset 0 overrun the file by one.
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
      // Variable bytes against their entry's checksum.  The first: 4 bytes
      // overwritten with 12 34 56 78 (1.7378244e+34 in place of 1).
      {"DataBytesOverwritten", oneVariable,
       [](const std::string& index) { overwriteFile(shardPath(index, 0, 1), "\x12\x34\x56\x78"); },
       Stage::kVariableRead, "Checksum mismatch in entry v: its 8 bytes at offset 0 of data shard"},
      {"DoubleByteFlipped", variableWith(kDouble, {2}, bytesOf<double>({1, 2}), ""),
       flipShardBit(15), Stage::kVariableRead, "Checksum mismatch in entry v: its 16 bytes"},
      // The last of several chunks read and checksummed one by one.
      {"LastChunkByteFlipped",
       variableWith(kFloat, {100000}, bytesOf(std::vector<float>(100000, 0.25f)), ""),
       flipShardBit(399999), Stage::kVariableRead,
       "Checksum mismatch in entry v: its 400000 bytes"},
      {"Int32ByteFlipped", variableWith(kInt32, {2}, int32Pair, ""), flipShardBit(0),
       Stage::kVariableRead, "Checksum mismatch in entry v"},
      {"EntryChecksumFlipped", variableWith(kFloat, {2}, bytesOf<float>({1, 2}), "crc32c: 1"),
       nullptr, Stage::kVariableRead, "Checksum mismatch in entry v"},
      {"StringByteFlipped", variableWith(kString, {2}, kTwoStrings, ""),
       flipShardBit(kTwoStrings.size() - 1), Stage::kVariableRead,
       "Checksum mismatch in entry v"},
      {"StringLengthsChecksumFlipped", variableWith(kString, {2}, kTwoStrings, ""),
       flipShardBit(2), Stage::kVariableRead, "Checksum mismatch in entry v"},
      {"StringsFewerThanShape", variableWith(kString, {3}, kTwoStrings, ""), nullptr,
       Stage::kVariableRead, "Entry v: its 9 bytes do not hold the strings of its shape"},
      {"ElementCountOverflows",
       variableWith(kFloat, {2147483647, 2147483647, 2147483647}, bytesOf<float>({1}), ""),
       nullptr, Stage::kVariableRead, "more elements than can be addressed"},
  };
}

}  // namespace graphport::testing
