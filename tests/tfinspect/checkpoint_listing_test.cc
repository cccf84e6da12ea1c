// Listing checkpoints: where a path leads, object-graph paths (hostile
// graphs included), partitioned variables and broken entries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "graphport/checkpoint/testing/checkpoint_writer.h"
#include "tfinspect/checkpoint.h"
#include "tfinspect/json_text.h"
#include "tfinspect/listing.h"
#include "tfinspect/tensor_stream.h"
#include "tfinspect_test_support.h"

namespace tfinspect::testing {
namespace {

using graphport::testing::bytesOf;
using graphport::testing::CheckpointWriter;
using graphport::testing::encodedSliceKey;
using graphport::testing::objectGraphTensorOf;
using graphport::testing::WrittenSlice;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Tests that a Checkpoint is found from the path it is given, builds each variable's path from the
// object graph, joins partitioned variables from their slices, and reports faults in the index
// with a velmar_tf error code and a precise message. Each group is a parameterized suite whose
// case struct carries a name, code that writes a checkpoint with CheckpointWriter into the
// ScratchTest folder, and either the expected result or a substring of the expected error. Each
// test writes first, then constructs a Checkpoint and compares its variables, its paths by key or
// the bytes it streams, or the error text caught by errorOf. PrintTo and the naming lambda after
// each suite make gtest show and name cases by their name field.
std::map<std::string, std::string> pathsByKey(const Checkpoint& checkpoint) {
  std::map<std::string, std::string> paths;
  for (const Variable& v : checkpoint.variables()) paths[v.key] = v.path;
  return paths;
}

// Every output byte of a variable.
std::string readAll(Checkpoint& checkpoint, const Variable& variable) {
  // The output format is built with empty options, so the bytes are whatever the checkpoint's
  // default format for this variable yields.
  TensorStream stream(checkpoint, variable, outputFormat(checkpoint, variable, {}));
  // The buffer is sized from the stream's reported size; the loop then reads until read returns 0,
  // so each call asks only for the space still left.
  std::string bytes(static_cast<size_t>(stream.size()), '\0');
  size_t done = 0;
  while (const size_t got = stream.read(bytes.data() + done, bytes.size() - done)) done += got;
  // Trims the buffer if the stream ended before its reported size, so the comparison sees only the
  // bytes actually read.
  bytes.resize(done);
  return bytes;
}

// ---------------------------------------------------------------- paths

struct LocateCase {
  // Used both by PrintTo and by the suite's naming lambda, so it must be a valid gtest name and
  // unique among the cases.
  const char* name;
  // Writes files into the folder; returns the path to give.
  std::function<std::string(const fs::path& folder)> setUp;
  // When false, the constructor must fail and its error must hold both the NotFound code and
  // `message`.
  bool found;
  const char* message = "";  // part of the error when not found
};

// Without this gtest would print the case's raw bytes, including the std::function.
void PrintTo(const LocateCase& c, std::ostream* os) { *os << c.name; }

// One float scalar "w" holding 1.5, so a found checkpoint must list exactly one variable with that
// key.
void writeSmall(const std::string& indexPath) {
  CheckpointWriter writer;
  writer.putTensor("w", graphport::testing::kFloat, {}, bytesOf<float>({1.5f}));
  writer.write(indexPath);
}

class LocateTest : public ScratchTest, public ::testing::WithParamInterface<LocateCase> {};

TEST_P(LocateTest, FindsTheIndexOrSaysWhatIsMissing) {
  // The case writes its files before anything is opened; its result is the exact path handed to
  // the Checkpoint constructor.
  const std::string given = GetParam().setUp(folder_);
  if (GetParam().found) {
    const Checkpoint checkpoint(given);
    ASSERT_EQ(checkpoint.variables().size(), 1u);
    EXPECT_EQ(checkpoint.variables()[0].key, "w");
  } else {
    const std::string error = errorOf([&] { Checkpoint checkpoint(given); });
    EXPECT_THAT(error, HasSubstr("velmar_tf:NotFound"));
    EXPECT_THAT(error, HasSubstr(GetParam().message));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LocateTest,
    ::testing::Values(
        LocateCase{"IndexFile",
                   [](const fs::path& f) {
                     // The index file itself is given.
                     writeSmall((f / "m.ckpt-7.index").string());
                     return (f / "m.ckpt-7.index").string();
                   },
                   true},
        LocateCase{"Prefix",
                   [](const fs::path& f) {
                     // Only the prefix is given; the index is at the prefix plus ".index".
                     writeSmall((f / "m.ckpt-7.index").string());
                     return (f / "m.ckpt-7").string();
                   },
                   true},
        LocateCase{"SavedModelFolder",
                   [](const fs::path& f) {
                     // A SavedModel layout: the folder is given and its index sits under
                     // variables/variables.index.
                     fs::create_directory(f / "variables");
                     writeSmall((f / "variables" / "variables.index").string());
                     return f.string();
                   },
                   true},
        LocateCase{"StateFileRelative",
                   [](const fs::path& f) {
                     // The state file names the latest checkpoint relative to the folder, and its
                     // other field names one that does not exist, so success shows only
                     // model_checkpoint_path is followed.
                     writeSmall((f / "m.ckpt-2.index").string());
                     writeFile((f / "checkpoint").string(),
                               "model_checkpoint_path: \"m.ckpt-2\"\n"
                               "all_model_checkpoint_paths: \"m.ckpt-1\"\n");
                     return f.string();
                   },
                   true},
        LocateCase{"StateFileAbsolute",
                   [](const fs::path& f) {
                     // Here the latest field is an absolute path and comes second in the file,
                     // after the other field.
                     fs::create_directory(f / "elsewhere");
                     writeSmall((f / "elsewhere" / "m.index").string());
                     writeFile((f / "checkpoint").string(),
                               "all_model_checkpoint_paths: \"x\"\nmodel_checkpoint_path: \"" +
                                   (f / "elsewhere" / "m").string() + "\"\n");
                     return f.string();
                   },
                   true},
        LocateCase{"StateFileNamingAMissingCheckpoint",
                   [](const fs::path& f) {
                     // The state file names a checkpoint that was never written, so the lookup
                     // ends in NotFound.
                     writeFile((f / "checkpoint").string(), "model_checkpoint_path: \"gone\"\n");
                     return f.string();
                   },
                   false},
        LocateCase{"StateFileWithoutLatest",
                   [](const fs::path& f) {
                     // A state file without model_checkpoint_path gives nothing to follow.
                     writeFile((f / "checkpoint").string(), "all_model_checkpoint_paths: \"a\"\n");
                     return f.string();
                   },
                   false},
        // Only the first MiB of a file named "checkpoint" is read (TensorFlow
        // writes the field first), so a large file of another kind costs no
        // more memory than that.
        LocateCase{"StateFileLargeNamingItFirst",
                   [](const fs::path& f) {
                     writeSmall((f / "m.ckpt-2.index").string());
                     writeFile((f / "checkpoint").string(), "model_checkpoint_path: \"m.ckpt-2\"\n");
                     // Extends the file to 64 MiB with zero bytes after the line; the field lies
                     // inside the first MiB, so the checkpoint is still found.
                     fs::resize_file(f / "checkpoint", 64 << 20);
                     return f.string();
                   },
                   true},
        LocateCase{"StateFileNamingItPastItsFirstMiB",
                   [](const fs::path& f) {
                     // The same field pushed past the first MiB by 1 << 20 newlines is not seen,
                     // so the lookup fails.
                     writeSmall((f / "m.ckpt-2.index").string());
                     writeFile((f / "checkpoint").string(),
                               std::string(1 << 20, '\n') + "model_checkpoint_path: \"m.ckpt-2\"\n");
                     return f.string();
                   },
                   false},
        // An index that is there but cannot be read as a file is named as such.
        LocateCase{"SavedModelIndexIsABrokenLink",
                   [](const fs::path& f) {
                     fs::create_directory(f / "variables");
                     // The link points at a file that does not exist, so the index name is there
                     // but is not a regular file.
                     fs::create_symlink(f / "gone", f / "variables" / "variables.index");
                     return f.string();
                   },
                   false, "variables.index is not a regular file"},
        LocateCase{"PrefixIndexIsAFifo",
                   [](const fs::path& f) {
                     // A FIFO at the index path for prefix "m"; a read from a FIFO waits for a
                     // writer, and the expected message shows it is refused as not a regular file.
                     mkfifo((f / "m.index").c_str(), 0600);
                     return (f / "m").string();
                   },
                   false, "m.index is not a regular file"},
        LocateCase{"FolderWithNeither", [](const fs::path& f) { return f.string(); }, false},
        LocateCase{"NothingThere", [](const fs::path& f) { return (f / "none").string(); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------- object graph

struct GraphCase {
  const char* name;
  std::function<GraphBytes()> graph;
  // Each key becomes a float scalar in the index, separate from the graph that names them.
  std::vector<std::string> keys;  // float scalars put in the index
  std::map<std::string, std::string> paths;  // expected key -> path
  // When set, the constructor must fail with this text and `paths` is not checked.
  const char* error = nullptr;               // or an expected error text
};

void PrintTo(const GraphCase& c, std::ostream* os) { *os << c.name; }

// Node i has a single child i + 1 named `name` and the last node is the variable "end", so its
// path repeats `name` length - 1 times joined by '/'; chain(300, "a") gives 299 parts, and
// chain(60000, "n") gives a path past the 1024-byte limit.
GraphBytes chain(int length, const std::string& name) {
  GraphBytes graph;
  // Stops one short so that `length` nodes in all exist once "end" is appended; chain(1, name) is
  // the lone variable node.
  for (int node = 0; node + 1 < length; ++node) graph.node({{node + 1, name}});
  graph.node({}, "end");
  return graph;
}

class ObjectGraphTest : public ScratchTest, public ::testing::WithParamInterface<GraphCase> {};

TEST_P(ObjectGraphTest, BuildsPathsOrReportsTheFault) {
  CheckpointWriter writer;
  // Every key holds the float 1; only the paths are under test.
  for (const std::string& key : GetParam().keys) {
    writer.putTensor(key, graphport::testing::kFloat, {}, bytesOf<float>({1}));
  }
  writer.putObjectGraphTensor(objectGraphTensorOf(GetParam().graph().bytes()));
  writer.write(path("g.index"));
  if (GetParam().error != nullptr) {
    EXPECT_THAT(errorOf([&] { Checkpoint checkpoint(path("g.index")); }),
                HasSubstr(GetParam().error));
    return;
  }
  const Checkpoint checkpoint(path("g.index"));
  // Even the EmptyGraph case must report an object graph, since a graph tensor was written.
  EXPECT_TRUE(checkpoint.hasObjectGraph());
  EXPECT_EQ(pathsByKey(checkpoint), GetParam().paths);
}

INSTANTIATE_TEST_SUITE_P(
    Graphs, ObjectGraphTest,
    ::testing::Values(
        GraphCase{"Cycle",
                  [] {
                    // Node 0 reaches node 1 by "a" and node 2 by "a/b"; the edges "up" and "back"
                    // lead to nodes already reached, so the walk ends and k keeps "a/b".
                    return GraphBytes().node({{1, "a"}}).node({{2, "b"}, {0, "up"}}).node(
                        {{1, "back"}}, "k");
                  },
                  {"k"},
                  {{"k", "a/b"}}},
        GraphCase{"SelfLoop",
                  [] { return GraphBytes().node({{0, "self"}, {1, "v"}}).node({{1, "me"}}, "k"); },
                  {"k"},
                  {{"k", "v"}}},
        GraphCase{"SharedNodeTakesTheFirstPath",
                  [] {
                    // Node 3 is reached at depth 2 both by x/w and by y/w2; the first child order
                    // wins, giving "x/w".
                    return GraphBytes()
                        .node({{1, "x"}, {2, "y"}})
                        .node({{3, "w"}})
                        .node({{3, "w2"}})
                        .node({}, "k");
                  },
                  {"k"},
                  {{"k", "x/w"}}},
        GraphCase{"ShortestPathWins",
                  [] {
                    // Although "long" is the first child, k is reached at depth 1 through "short",
                    // while long/deep/again reaches it only at depth 3, so paths go by depth
                    // before child order.
                    return GraphBytes()
                        .node({{1, "long"}, {2, "short"}})
                        .node({{3, "deep"}})
                        .node({}, "k")
                        .node({{2, "again"}});
                  },
                  {"k"},
                  {{"k", "short"}}},
        GraphCase{"RepeatedNamesFallBackToKeys",
                  [] { return GraphBytes().node({{1, "x"}, {2, "x"}}).node({}, "k1").node({}, "k2"); },
                  {"k1", "k2"},
                  {{"k1", "k1"}, {"k2", "k2"}}},
        GraphCase{"PathEqualToAnotherKey",
                  [] { return GraphBytes().node({{1, "raw"}}).node({}, "k"); },
                  {"k", "raw"},
                  {{"k", "k"}, {"raw", "raw"}}},
        GraphCase{"ArbitraryBytesInNames",
                  [] {
                    // Names are kept as raw bytes, including a NUL and a newline, and joined with
                    // '/'; explicit lengths keep the NUL inside the strings.
                    return GraphBytes()
                        .node({{1, std::string("\xff\x00\n", 3)}})
                        .node({{2, "\xc3\xa9"}})
                        .node({}, "k");
                  },
                  {"k"},
                  {{"k", std::string("\xff\x00\n/\xc3\xa9", 6)}}},
        GraphCase{"OptimizerSlotUnderItsVariable",
                  [] {
                    // Node 2 has slots {variable node, slot name, slot node}: the slot variables
                    // km and kw take the path of node 1, then "/.OPTIMIZER_SLOT/", then node 2's
                    // own path "opt", then the slot name.
                    return GraphBytes()
                        .node({{1, "dense"}, {2, "opt"}})
                        .node({}, "kv")
                        .node({}, "", {{1, "m", 3}, {1, "v", 4}})
                        .node({}, "km")
                        .node({}, "kw");
                  },
                  {"kv", "km", "kw"},
                  {{"kv", "dense"},
                   {"km", "dense/.OPTIMIZER_SLOT/opt/m"},
                   {"kw", "dense/.OPTIMIZER_SLOT/opt/v"}}},
        GraphCase{"UnreachedVariableKeepsItsKey",
                  [] { return GraphBytes().node({}).node({}, "k"); },
                  {"k", "other"},
                  {{"k", "k"}, {"other", "other"}}},
        GraphCase{"EmptyGraph", [] { return GraphBytes(); }, {"k"}, {{"k", "k"}}},
        GraphCase{"ChainWithinTheLimit", [] { return chain(300, "a"); }, {"end"},
                  {{"end", [] {
                      std::string p = "a";
                      // Starts at 1 because the first part is already in `p`, giving 299 parts for
                      // the 300-node chain.
                      for (int i = 1; i < 299; ++i) p += "/a";
                      return p;
                    }()}}},
        GraphCase{"HugeFanOutVisitsOnce",
                  [] {
                    std::vector<GraphBytes::Child> children;
                    // 300000 children alternate between nodes 1 and 2 (1 + i % 2), so k1 is first
                    // reached by c0 and k2 by c1, and the 299998 later edges must not change those
                    // paths.
                    for (int i = 0; i < 300000; ++i) children.push_back({1 + i % 2, "c" + std::to_string(i)});
                    return GraphBytes().node(children).node({}, "k1").node({}, "k2");
                  },
                  {"k1", "k2"},
                  {{"k1", "c0"}, {"k2", "c1"}}},
        GraphCase{"DeepChainBeyondThePathLimit", [] { return chain(60000, "n"); }, {"end"}, {},
                  "longer than 1024 bytes"},
        GraphCase{"ChildOutsideTheGraph", [] { return GraphBytes().node({{5, "x"}}); }, {}, {},
                  "has child 5, outside its 1 nodes"},
        GraphCase{"NegativeChild", [] { return GraphBytes().node({{-1, "x"}}); }, {}, {},
                  "has child -1"},
        GraphCase{"SlotOutsideTheGraph",
                  [] { return GraphBytes().node({{1, "v"}}, "", {{1, "m", 99}}).node({}, "k"); },
                  {"k"}, {}, "outside its 2 nodes"},
        GraphCase{"VariableMissingFromTheIndex",
                  [] { return GraphBytes().node({{1, "v"}}).node({}, "absent"); }, {}, {},
                  "names absent (at v), which the index lacks"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each tensor is written alone into the same g.index by a fresh writer, and each must fail with
// the BadCheckpoint code.
TEST_F(ScratchTest, ObjectGraphBytesThatDoNotParseAreReported) {
  for (const std::string& tensor :
       {objectGraphTensorOf(std::string("\x0a\xff\xff\xff\x0f", 5)),  // node longer than the graph
        std::string("\x80", 1),                                       // ends inside the length
        objectGraphTensorOf("abc").substr(0, 6)}) {                  // shorter than it claims
    CheckpointWriter writer;
    writer.putObjectGraphTensor(tensor);
    writer.write(path("g.index"));
    EXPECT_THAT(errorOf([&] { Checkpoint checkpoint(path("g.index")); }),
                HasSubstr("velmar_tf:BadCheckpoint"));
  }
}

TEST_F(ScratchTest, ListingJsonEscapesBytesThatAreNotText) {
  CheckpointWriter writer;
  // A 4-byte key holding a byte that is not valid UTF-8 and a double quote, with two int64
  // elements in shape [2, 1].
  writer.putTensor(std::string("a\xff\"b", 4), graphport::testing::kInt64, {2, 1},
                   bytesOf<int64_t>({1, 2}));
  writer.write(path("g.index"));
  const Checkpoint checkpoint(path("g.index"));
  EXPECT_EQ(variablesJson(checkpoint),
            "{\"checkpoint\":" + jsonString(path("g.index")) +
                ",\"object_graph\":true,\"variables\":[{\"path\":\"a\\u00ff\\\"b\",\"key\":"
                "\"a\\u00ff\\\"b\",\"dtype\":\"DT_INT64\",\"shape\":[2,1],\"shards\":[0],"
                "\"bytes\":16,\"partitioned\":false}]}");
  // The table writes the same byte as \xff and leaves the quote bare, followed by two spaces.
  EXPECT_THAT(variablesTable(checkpoint), HasSubstr("a\\xff\"b  "));
}

// ------------------------------------------------------------ partitions

struct PartitionCase {
  const char* name;
  std::vector<int64_t> shape;
  // Slices left with empty bytes are filled by sliceValues, so their data is what the full tensor
  // holds at their place.
  std::vector<WrittenSlice> slices;  // bytes filled from the full tensor when empty
  const char* error = nullptr;
  // When set, runs on the writer after all entries are added and before the file is written.
  std::function<void(CheckpointWriter&)> damage = nullptr;
};

void PrintTo(const PartitionCase& c, std::ostream* os) { *os << c.name; }

// Elements 0, 1, 2, ... of a tensor of `shape`, as the slice [start, start + length) holds them.
// Dimensions the slice does not describe (a slice of the wrong rank) count as whole.
std::string sliceValues(const std::vector<int64_t>& shape, const WrittenSlice& slice) {
  std::vector<float> values;
  const size_t rank = shape.size();
  // Lengths start as the whole shape, so dimensions past the slice's own lists, and lengths of -1,
  // stay whole.
  std::vector<int64_t> start(rank, 0), length(shape);
  // Bounded by both the slice's lists and the rank, so a slice of the wrong rank cannot index past
  // any vector.
  for (size_t d = 0; d < rank && d < slice.length.size() && d < slice.start.size(); ++d) {
    start[d] = slice.start[d];
    if (slice.length[d] >= 0) length[d] = slice.length[d];
  }
  std::vector<int64_t> index(rank, 0);
  int64_t count = 1;
  // The element count is the product of the lengths: shape {4, 3} with start {2, 0} and lengths
  // {2, -1} gives 2 * 3 = 6 elements.
  for (int64_t l : length) count *= l;
  for (int64_t i = 0; i < count; ++i) {
    int64_t flat = 0;
    // The row-major index in the full tensor; in the example above the six values are 6, 7, 8, 9,
    // 10, 11.
    for (size_t d = 0; d < rank; ++d) flat = flat * shape[d] + start[d] + index[d];
    values.push_back(static_cast<float>(flat));
    // Steps the slice index like an odometer, last dimension fastest, carrying into earlier ones
    // at each length.
    for (size_t d = rank; d-- > 0;) {
      if (++index[d] < length[d]) break;
      index[d] = 0;
    }
  }
  return bytesOf(values);
}

// Shard 0 unless given; the PartitionTest writer is built with 2 and several cases put slices in
// shard 1.
WrittenSlice slice(std::vector<int64_t> start, std::vector<int64_t> length, int32_t shard = 0) {
  WrittenSlice s;
  s.start = std::move(start);
  s.length = std::move(length);
  s.shard = shard;
  return s;
}

class PartitionTest : public ScratchTest, public ::testing::WithParamInterface<PartitionCase> {};

TEST_P(PartitionTest, JoinsSlicesOrRefusesThem) {
  const PartitionCase& c = GetParam();
  CheckpointWriter writer(2);
  std::vector<WrittenSlice> slices = c.slices;
  for (WrittenSlice& s : slices) {
    // Fills only slices whose bytes a case did not set itself, which DtypeDisagrees and
    // SliceShapeDisagrees do.
    if (s.bytes.empty()) s.bytes = sliceValues(c.shape, s);
  }
  writer.addPartitionedVariable("part", graphport::testing::kFloat, c.shape, slices);
  // An ordinary variable beside the partitioned one, so the count of 2 below shows the slice
  // entries are not listed on their own.
  writer.putTensor("plain", graphport::testing::kFloat, {}, bytesOf<float>({7}));
  if (c.damage) c.damage(writer);
  writer.write(path("p.index"));
  if (c.error != nullptr) {
    EXPECT_THAT(errorOf([&] { Checkpoint checkpoint(path("p.index")); }), HasSubstr(c.error));
    return;
  }
  Checkpoint checkpoint(path("p.index"));
  ASSERT_EQ(checkpoint.variables().size(), 2u);  // slices are not listed on their own
  const Variable& part = checkpoint.find("part");
  EXPECT_TRUE(part.partitioned);
  EXPECT_EQ(part.shape, c.shape);
  // Zero starts with -1 lengths stand for the whole tensor, whose values are 0, 1, 2, ... in
  // row-major order, so the stream must join the slices into that order whatever their order in
  // the index.
  WrittenSlice whole = slice(std::vector<int64_t>(c.shape.size(), 0),
                             std::vector<int64_t>(c.shape.size(), -1));
  EXPECT_EQ(readAll(checkpoint, part), sliceValues(c.shape, whole));
}

INSTANTIATE_TEST_SUITE_P(
    Slices, PartitionTest,
    ::testing::Values(
        PartitionCase{"Rows", {4, 3}, {slice({0, 0}, {2, -1}), slice({2, 0}, {2, -1}, 1)}},
        PartitionCase{"Columns", {4, 3}, {slice({0, 1}, {-1, 2}), slice({0, 0}, {-1, 1})}},
        PartitionCase{"Grid",
                      {4, 3},
                      {slice({0, 0}, {2, 1}), slice({0, 1}, {2, 2}), slice({2, 0}, {2, 1}, 1),
                       slice({2, 1}, {2, 2}, 1)}},
        PartitionCase{"MiddleAxisOfThree", {2, 3, 4}, {slice({0, 0, 0}, {-1, 1, -1}),
                                                       slice({0, 1, 0}, {-1, 2, -1})}},
        PartitionCase{"Overlap", {4, 3}, {slice({0, 0}, {3, -1}), slice({2, 0}, {2, -1})},
                      "velmar_tf:BadPartition: Slices 0 and 1 of part overlap"},
        PartitionCase{"Gap", {4, 3}, {slice({0, 0}, {2, -1})}, "leave gaps (6 of 12 elements)"},
        PartitionCase{"OutsideTheShape", {4, 3}, {slice({0, 0}, {2, -1}), slice({3, 0}, {2, -1})},
                      "reaches outside dimension 0"},
        PartitionCase{"WrongRank", {4, 3}, {slice({0}, {-1})}, "has 1 dimensions, the variable 2"},
        PartitionCase{"DtypeDisagrees",
                      {4, 3},
                      {slice({0, 0}, {2, -1}),
                       [] {
                         WrittenSlice s = slice({2, 0}, {2, -1});
                         // A double slice takes 2 * 3 elements of 8 bytes, 48 in all, so only the
                         // dtype disagrees.
                         s.dtype = graphport::testing::kDouble;
                         s.bytes = std::string(48, '\0');
                         return s;
                       }()},
                      "holds DT_DOUBLE, the variable DT_FLOAT"},
        PartitionCase{"SliceShapeDisagrees",
                      {4, 3},
                      {slice({0, 0}, {2, -1}),
                       [] {
                         WrittenSlice s = slice({2, 0}, {2, -1});
                         // The stored shape {3, 2} holds the same 6 floats, 24 bytes, as the
                         // slice's 2 x 3, so only the shape disagrees.
                         s.storedShape = {3, 2};
                         s.bytes = std::string(24, '\0');
                         return s;
                       }()},
                      "has the wrong shape"},
        PartitionCase{"MissingSliceEntry", {4, 3}, {slice({0, 0}, {2, -1}), slice({2, 0}, {2, -1})},
                      "has no entry in the index",
                      [](CheckpointWriter& w) { w.erase(encodedSliceKey("part", {2, 0}, {2, -1})); }}),
    [](const auto& info) { return std::string(info.param.name); });

// --------------------------------------------------------- broken entries

struct BrokenCase {
  const char* name;
  std::function<void(CheckpointWriter&)> build;
  // Runs on the written index file; null when the builder alone breaks the checkpoint.
  std::function<void(const std::string& indexPath)> damage;
  const char* error;
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class BrokenEntryTest : public ScratchTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenEntryTest, IsReportedWithItsIdentifier) {
  CheckpointWriter writer;
  GetParam().build(writer);
  writer.write(path("b.index"));
  // Damage comes after writing, so it can remove or replace files the writer made.
  if (GetParam().damage) GetParam().damage(path("b.index"));
  EXPECT_THAT(errorOf([&] { Checkpoint checkpoint(path("b.index")); }), HasSubstr(GetParam().error));
}

using graphport::testing::kFloat;

INSTANTIATE_TEST_SUITE_P(
    Entries, BrokenEntryTest,
    ::testing::Values(
        BrokenCase{"SizeDisagreesWithShape",
                   [](CheckpointWriter& w) { w.putTensor("v", kFloat, {2}, bytesOf<float>({1})); },
                   nullptr, "BadCheckpoint: Entry v stores 4 bytes but its DT_FLOAT shape needs 8"},
        BrokenCase{"ShardOutOfRange",
                   [](CheckpointWriter& w) {
                     // The last argument adds a text field to the entry, here shard 3, while the
                     // checkpoint has only 1 shard.
                     w.putTensor("v", kFloat, {}, bytesOf<float>({1}), 0, "shard_id: 3");
                   },
                   nullptr, "Shard 3 is not one of the 1 shards"},
        BrokenCase{"BytesBeyondTheShard",
                   [](CheckpointWriter& w) {
                     // An offset of 100 puts the entry's 4 bytes past the end of its data shard.
                     w.putTensor("v", kFloat, {}, bytesOf<float>({1}), 0, "offset: 100");
                   },
                   nullptr, "lie beyond the end of data shard"},
        BrokenCase{"NegativeDimension",
                   [](CheckpointWriter& w) { w.putTensor("v", kFloat, {-1}, ""); }, nullptr,
                   "has a dimension of size -1"},
        BrokenCase{"ElementCountOverflows",
                   [](CheckpointWriter& w) {
                     // 2^40 * 2^40 = 2^80 elements do not fit in 64 bits, so counting must fail
                     // and not wrap.
                     w.putTensor("v", kFloat, {int64_t{1} << 40, int64_t{1} << 40}, "");
                   },
                   nullptr, "more elements than can be counted"},
        BrokenCase{"EntryDoesNotParse",
                   [](CheckpointWriter& w) { w.putRaw("v", std::string("\xff\xff", 2)); }, nullptr,
                   "The index entry of v does not parse"},
        BrokenCase{"NoHeader", [](CheckpointWriter& w) { w.erase(""); }, nullptr, "no bundle header"},
        BrokenCase{"MissingShardFile",
                   [](CheckpointWriter& w) { w.putTensor("v", kFloat, {}, bytesOf<float>({1})); },
                   [](const std::string& index) {
                     // Removes data shard 0 of 1, the one the entry points at, leaving a sound
                     // index.
                     fs::remove(graphport::testing::shardPath(index, 0, 1));
                   },
                   "missing or not a regular file"},
        BrokenCase{"NotATable", [](CheckpointWriter&) {},
                   [](const std::string& index) { writeFile(index, std::string(100, 'x')); },
                   "velmar_tf:BadCheckpoint"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tfinspect::testing
