// Variables as .npy and checkpoints as .npz: every dtype's numpy form,
// bfloat16 widening, byte order, the archive layout and failed exports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zip.h>

#include <cstring>
#include <filesystem>
#include <regex>

#include "../support/file_size_limit.h"
#include "graphport/checkpoint/testing/checkpoint_writer.h"
#include "tfinspect/checkpoint.h"
#include "tfinspect/npy.h"
#include "tfinspect/npz_export.h"
#include "tfinspect_test_support.h"

namespace tfinspect::testing {
namespace {

namespace gt = graphport::testing;
using gt::bytesOf;
using gt::CheckpointWriter;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// One row of the dtype table: a tensor of two elements as it is stored, whether raw output is
// requested, and the numpy descr and data bytes the resulting .npy must hold.
struct DtypeCase {
  const char* name;
  int32_t dtype;
  std::string stored;    // two elements
  bool raw;              // --raw
  const char* descr;     // expected numpy type string
  std::string expected;  // expected output bytes
};

// Builds bfloat16 payloads from their 16-bit patterns through the same bytesOf helper that builds
// the k16, k32 and k64 constants.
std::string bits16(std::initializer_list<uint16_t> values) { return bytesOf(std::vector<uint16_t>(values)); }

// gtest uses this overload when printing a parameter, so a failing case is reported by its name
// instead of as raw byte strings.
void PrintTo(const DtypeCase& c, std::ostream* os) { *os << c.name; }

// Mixes the scratch folder fixture into the parameterized suite, so each dtype case writes its
// files through its own path().
class DtypeTest : public ScratchTest, public ::testing::WithParamInterface<DtypeCase> {};

// Each case writes a one-tensor checkpoint, exports "v" through writeNpy and reads the file back.
// The header must spell descr, C order and the shape (2,) exactly as numpy does, and the data must
// be the converted bytes.
TEST_P(DtypeTest, WritesNumpysTypeAndValues) {
  const DtypeCase& c = GetParam();
  CheckpointWriter writer;
  writer.putTensor("v", c.dtype, {2}, c.stored);
  writer.write(path("d.index"));
  Checkpoint checkpoint(path("d.index"));
  // The braced options set only the raw flag; the other tests pass {} for the defaults.
  writeNpy(checkpoint, checkpoint.find("v"), {c.raw}, path("v.npy"));
  const NpyFile npy = readNpy(fileBytes(path("v.npy")));
  EXPECT_THAT(npy.header, HasSubstr(std::string("{'descr': '") + c.descr +
                                    "', 'fortran_order': False, 'shape': (2,), }"));
  EXPECT_EQ(npy.data, c.expected);
}

// Two elements of 2, 4 and 8 bytes.
const std::string k16 = bytesOf<uint16_t>({0x1234, 0xfedc});
// Every byte within an element differs, and so do the two elements, so any reordering of bytes or
// elements changes the output and fails the comparison.
const std::string k32 = bytesOf<uint32_t>({0x12345678, 0xfedcba98});
const std::string k64 = bytesOf<uint64_t>({0x0123456789abcdefull, 42});

// Every case except bfloat16 expects the stored bytes unchanged. One-byte types get numpy's '|'
// prefix, which carries no byte order, and wider types get '<'. Complex128 takes 16 bytes per
// element, hence k64 + k64 for two elements. Qint8 shares '|i1' with Int8, and FloatRef shares
// '<f4' with Float. By default bfloat16 is widened to float32, so the patterns 0x3f80 and 0xc040
// become 1.0f and -3.0f. With raw set, the patterns stay as '<u2' words.
INSTANTIATE_TEST_SUITE_P(
    Dtypes, DtypeTest,
    ::testing::Values(
        DtypeCase{"Float", gt::kFloat, k32, false, "<f4", k32},
        DtypeCase{"FloatRef", gt::kFloatRef, k32, false, "<f4", k32},
        DtypeCase{"Double", gt::kDouble, k64, false, "<f8", k64},
        DtypeCase{"Int32", gt::kInt32, k32, false, "<i4", k32},
        DtypeCase{"Uint8", gt::kUint8, "\x01\xff", false, "|u1", "\x01\xff"},
        DtypeCase{"Int16", gt::kInt16, k16, false, "<i2", k16},
        DtypeCase{"Int8", gt::kInt8, "\x01\xff", false, "|i1", "\x01\xff"},
        DtypeCase{"Complex64", gt::kComplex64, k64, false, "<c8", k64},
        DtypeCase{"Int64", gt::kInt64, k64, false, "<i8", k64},
        DtypeCase{"Bool", gt::kBool, std::string("\x01\x00", 2), false, "|b1", std::string("\x01\x00", 2)},
        DtypeCase{"Qint8", gt::kQint8, "\x01\xff", false, "|i1", "\x01\xff"},
        DtypeCase{"Uint16", gt::kUint16, k16, false, "<u2", k16},
        DtypeCase{"Complex128", gt::kComplex128, k64 + k64, false, "<c16", k64 + k64},
        DtypeCase{"Half", gt::kHalf, k16, false, "<f2", k16},
        DtypeCase{"Uint32", gt::kUint32, k32, false, "<u4", k32},
        DtypeCase{"Uint64", gt::kUint64, k64, false, "<u8", k64},
        DtypeCase{"Bfloat16Widened", gt::kBfloat16, bits16({0x3f80, 0xc040}), false, "<f4",
                  bytesOf<float>({1.0f, -3.0f})},
        DtypeCase{"Bfloat16Raw", gt::kBfloat16, bits16({0x3f80, 0xc040}), true, "<u2",
                  bits16({0x3f80, 0xc040})}),
    [](const auto& info) { return std::string(info.param.name); });

// String, resource and an unlisted code 77 are each refused with UnsupportedType, naming the
// tensor and giving a reason. The unknown code is shown as DT_77. The .npy target must not exist
// afterwards, so a refusal leaves no file behind.
TEST_F(ScratchTest, TypesWithoutANumericFormAreRefusedClearly) {
  struct Case {
    int32_t dtype;
    const char* text;
  };
  for (const Case& c : {Case{gt::kString, "holds DT_STRING, strings, which have no numeric array form"},
                        Case{gt::kResource, "holds DT_RESOURCE, which has no numpy counterpart"},
                        Case{77, "holds DT_77, which has no numpy counterpart"}}) {
    CheckpointWriter writer;
    // A scalar holding arbitrary bytes: the expected messages depend only on the dtype.
    writer.putTensor("v", c.dtype, {}, "abc");
    writer.write(path("s.index"));
    Checkpoint checkpoint(path("s.index"));
    EXPECT_THAT(errorOf([&] { writeNpy(checkpoint, checkpoint.find("v"), {}, path("s.npy")); }),
                HasSubstr(std::string("velmar_tf:UnsupportedType: v ") + c.text));
    EXPECT_FALSE(fs::exists(path("s.npy")));
  }
}

// The bundle header declares BIG endianness. The float and the raw bfloat16 keep their stored
// bytes and are labelled '>', so numpy reads them in that order. Widened bfloat16 becomes native
// float32 labelled '<f4': the stored \xc0\x40 is the pattern 0xc040, which becomes -3.0f. The
// uint8 stays '|u1', because a single byte has no order.
TEST_F(ScratchTest, BigEndianBundlesKeepTheirByteOrder) {
  CheckpointWriter writer;
  writer.setHeader("num_shards: 1 endianness: BIG");
  writer.putTensor("f", gt::kFloat, {1}, std::string("\x3f\x80\x00\x00", 4));
  writer.putTensor("b", gt::kBfloat16, {1}, "\xc0\x40");
  writer.putTensor("u", gt::kUint8, {1}, "\x07");
  writer.write(path("e.index"));
  Checkpoint checkpoint(path("e.index"));
  struct Case {
    const char* name;
    bool raw;
    const char* descr;
    std::string data;
  };
  for (const Case& c : {Case{"f", false, "'>f4'", std::string("\x3f\x80\x00\x00", 4)},
                        Case{"b", false, "'<f4'", bytesOf<float>({-3.0f})},
                        Case{"b", true, "'>u2'", "\xc0\x40"},
                        Case{"u", false, "'|u1'", "\x07"}}) {
    writeNpy(checkpoint, checkpoint.find(c.name), {c.raw}, path("x.npy"));
    const NpyFile npy = readNpy(fileBytes(path("x.npy")));
    EXPECT_THAT(npy.header, HasSubstr(c.descr)) << c.name;
    EXPECT_EQ(npy.data, c.data) << c.name;
  }
}

// Checks the whole .npy header: magic and version 1.0, then a little-endian 16-bit length, then
// the dict text. A scalar prints as (), and a single dimension keeps Python's trailing comma, as
// in (5,).
TEST(NpyHeader, DescribesShapesAsNumpyDoes) {
  struct Case {
    std::vector<int64_t> shape;
    const char* text;
  };
  for (const Case& c : {Case{{}, "()"}, Case{{5}, "(5,)"}, Case{{2, 3}, "(2, 3)"},
                        Case{{0, 7, 1}, "(0, 7, 1)"}}) {
    const std::string header = npyHeader("<f4", c.shape);
    // The header is padded so the data starts on a 64-byte boundary, and its last byte is the
    // newline.
    EXPECT_EQ(header.size() % 64, 0u);
    EXPECT_EQ(header.back(), '\n');
    EXPECT_EQ(header.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
    // The length field counts everything after the first 10 bytes. For a 128-byte header, bytes 8
    // and 9 must together read 118.
    EXPECT_EQ(static_cast<size_t>(static_cast<unsigned char>(header[8]) |
                                  static_cast<unsigned char>(header[9]) << 8),
              header.size() - 10);
    // Takes from just after the length field up to and including the closing brace, so the padding
    // spaces after it are not compared.
    EXPECT_EQ(header.substr(10, header.find('}') - 9),
              std::string("{'descr': '<f4', 'fortran_order': False, 'shape': ") + c.text + ", }");
  }
  // Too many dimensions for a 16-bit header length: version 2.0.
  const std::string wide = npyHeader("<f4", std::vector<int64_t>(30000, 1));
  EXPECT_EQ(wide.substr(6, 2), std::string("\x02\x00", 2));
  EXPECT_EQ(wide.size() % 64, 0u);
}

// ------------------------------------------------------------------- npz

// Every entry of the archive at `path`: name -> (stored uncompressed, bytes).
std::map<std::string, std::pair<bool, std::string>> archiveEntries(const std::string& path) {
  std::map<std::string, std::pair<bool, std::string>> entries;
  int code = 0;
  // ZIP_CHECKCONS makes libzip check the archive's consistency on open. A malformed archive is
  // then reported here with libzip's error code instead of yielding entries.
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (archive == nullptr) {
    ADD_FAILURE() << "not a zip archive: " << path << " (" << code << ")";
    return entries;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, i, 0, &stat);
    // stat.size is the uncompressed size, so the buffer holds the whole entry after libzip
    // decompresses it.
    std::string bytes(stat.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    EXPECT_EQ(zip_fread(file, bytes.data(), stat.size), static_cast<zip_int64_t>(stat.size));
    zip_fclose(file);
    // ZIP_CM_STORE marks an entry kept without compression. The export tests expect this of every
    // .npy entry.
    entries[stat.name] = {stat.comp_method == ZIP_CM_STORE, bytes};
  }
  zip_close(archive);
  return entries;
}

// Fixture checkpoint with an object graph. The root's children are dense, opt and note. dense's
// kernel is a float 2x3 variable, with an optimizer slot "m" stored as half. note holds a string
// variable. rows is an int32 variable written in two row slices.
class ExportTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    // The writer produces an index and two shard files; the failed-export test counts exactly
    // these.
    CheckpointWriter writer(2);
    writer.addNode(R"(children { node_id: 1 local_name: "dense" }
                      children { node_id: 3 local_name: "opt" }
                      children { node_id: 5 local_name: "note" })");
    writer.addNode(R"(children { node_id: 2 local_name: "kernel" })");
    // Keys carry the object-graph path plus .ATTRIBUTES/VARIABLE_VALUE. Export and find() use the
    // name without that suffix, such as "dense/kernel".
    writer.addVariable("dense/kernel/.ATTRIBUTES/VARIABLE_VALUE", gt::kFloat, {2, 3},
                       bytesOf<float>({1, 2, 3, 4, 5, 6}), 1);
    writer.addNode(R"(slot_variables { original_variable_node_id: 2 slot_name: "m"
                                       slot_variable_node_id: 4 })");
    writer.addVariable("dense/kernel/.OPTIMIZER_SLOT/opt/m/.ATTRIBUTES/VARIABLE_VALUE", gt::kHalf,
                       {2, 3}, std::string(12, '\x01'), 0);
    writer.addVariable("note/.ATTRIBUTES/VARIABLE_VALUE", gt::kString, {}, "text", 0);
    // Row 1 is written before row 0, and -1 as a length means the whole dimension. Export must
    // place each slice by its start, giving {1, 2, 3, 4} in rows.npy.
    writer.addPartitionedVariable(
        "rows", gt::kInt32, {2, 2},
        {gt::WrittenSlice{{1, 0}, {1, -1}, bytesOf<int32_t>({3, 4}), 1},
         gt::WrittenSlice{{0, 0}, {1, -1}, bytesOf<int32_t>({1, 2}), 0}});
    writer.write(path("c.index"));
  }
};

TEST_F(ExportTest, WritesStoredNpyEntriesOfEveryNumericVariable) {
  Checkpoint checkpoint(path("c.index"));
  const ExportSummary summary = exportNpz(checkpoint, path("all.npz"), {});
  EXPECT_EQ(summary.written, (std::vector<std::string>{
                                 "dense/kernel", "dense/kernel/.OPTIMIZER_SLOT/opt/m", "rows"}));
  EXPECT_EQ(summary.notNumeric, std::vector<std::string>{"note"});
  const auto entries = archiveEntries(path("all.npz"));
  ASSERT_EQ(entries.size(), 3u);
  int64_t bytes = 0;
  for (const std::string& name : summary.written) {
    const auto& [stored, contents] = entries.at(name + ".npy");
    EXPECT_TRUE(stored) << name;
    writeNpy(checkpoint, checkpoint.find(name), {}, path("one.npy"));
    EXPECT_EQ(contents, fileBytes(path("one.npy"))) << name;
    bytes += static_cast<int64_t>(contents.size());
  }
  EXPECT_EQ(summary.bytes, bytes);
  EXPECT_EQ(readNpy(entries.at("rows.npy").second).data, bytesOf<int32_t>({1, 2, 3, 4}));
}

// "OPTIMIZER_SLOT" occurs only in the middle of the slot's name, so a pattern need only occur
// somewhere in a name to exclude it. Excluded names are reported, and dense/kernel and rows
// remain.
TEST_F(ExportTest, ExcludeDropsWhatThePatternMatches) {
  Checkpoint checkpoint(path("c.index"));
  ExportOptions options;
  options.exclude.emplace("OPTIMIZER_SLOT");
  const ExportSummary summary = exportNpz(checkpoint, path("some.npz"), options);
  EXPECT_EQ(summary.excluded, std::vector<std::string>{"dense/kernel/.OPTIMIZER_SLOT/opt/m"});
  const auto entries = archiveEntries(path("some.npz"));
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.count("dense/kernel.npy"), 1u);
}

// Names come from the file: one far longer than any real name (here 64 KiB)
// must not reach the pattern matcher, which recurses once per character.
TEST_F(ScratchTest, ExcludeRefusesNamesTooLongToMatch) {
  CheckpointWriter writer;
  writer.putTensor(std::string(size_t{1} << 16, 'a'), gt::kFloat, {}, bytesOf<float>({1}));
  writer.write(path("long.index"));
  Checkpoint checkpoint(path("long.index"));
  ExportOptions options;
  options.exclude.emplace("a.*z");
  // The refusal raises BadCheckpoint and creates no archive.
  EXPECT_THAT(errorOf([&] { exportNpz(checkpoint, path("long.npz"), options); }),
              HasSubstr("velmar_tf:BadCheckpoint"));
  EXPECT_FALSE(fs::exists(path("long.npz")));
  // Without an exclude pattern the same long name exports normally, so the length limit applies
  // only when names are matched.
  EXPECT_EQ(exportNpz(checkpoint, path("long.npz"), {}).written.size(), 1u);
}

// "." matches every name, so all three numeric variables are excluded. The archive is still
// written, as a valid zip with no entries; archiveEntries adds a failure if the file is not a zip.
TEST_F(ExportTest, NothingLeftWritesAnEmptyArchive) {
  Checkpoint checkpoint(path("c.index"));
  ExportOptions options;
  options.exclude.emplace(".");
  exportNpz(checkpoint, path("none.npz"), options);
  EXPECT_TRUE(archiveEntries(path("none.npz")).empty());
}

TEST_F(ExportTest, AFailedExportLeavesNoArchive) {
  Checkpoint checkpoint(path("c.index"));  // shard ranges checked here
  fs::resize_file(gt::shardPath(path("c.index"), 1, 2), 4);  // then the shard shrinks
  // Each target is tried once: one that does not exist yet, and one with existing contents. The
  // export must leave neither an archive at the new name nor any change to the old file.
  writeFile(path("old.npz"), "previous contents");
  for (const char* out : {"new.npz", "old.npz"}) {
    EXPECT_THAT(errorOf([&] { exportNpz(checkpoint, path(out), {}); }),
                HasSubstr("velmar_tf:BadCheckpoint: Short read"));
  }
  EXPECT_FALSE(fs::exists(path("new.npz")));
  EXPECT_EQ(fileBytes(path("old.npz")), "previous contents");
  // writeNpy reads the same shrunken shard and must also fail without leaving a partial k.npy.
  EXPECT_THAT(errorOf([&] { writeNpy(checkpoint, checkpoint.find("dense/kernel"), {}, path("k.npy")); }),
              HasSubstr("Short read"));
  EXPECT_FALSE(fs::exists(path("k.npy")));
  int files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder_)) ++files;
  EXPECT_EQ(files, 4);  // index, two shards, old.npz: no temporary files left
}

// A checkpoint's paths become entry names; those an extractor could write
// outside its folder are left out and named, the others still written.
TEST(ExportEntryNames, PathsThatCouldLeaveTheFolderAreLeftOut) {
  // Names are accepted when they are relative and every component is non-empty and neither "." nor
  // "..". Components that merely contain dots pass. Leading, doubled or trailing slashes,
  // backslashes and the empty name are refused.
  const struct {
    const char* path;
    bool safe;
  } cases[] = {
      {"dense/kernel", true}, {"a.b/..c/d..", true}, {"..", false},     {"../up", false},
      {"a/../b", false},      {"a/./b", false},      {"/abs", false},   {"a//b", false},
      {"a/", false},          {"a\\b", false},       {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(safeEntryName(c.path), c.safe) << c.path;
  // An embedded NUL would cut the name short wherever it is treated as a C string.
  EXPECT_FALSE(safeEntryName(std::string("a\0b", 3)));
}

// Refused names are listed in unsafeNames, and the remaining variables are still written.
TEST_F(ScratchTest, ExportLeavesOutPathsUnsafeAsEntryNames) {
  CheckpointWriter writer;
  for (const char* key : {"../../escape", "/root", "kept"}) {
    writer.putTensor(key, gt::kFloat, {1}, bytesOf<float>({1}));
  }
  writer.write(path("c.index"));
  Checkpoint checkpoint(path("c.index"));
  const ExportSummary summary = exportNpz(checkpoint, path("all.npz"), {});
  EXPECT_EQ(summary.written, std::vector<std::string>{"kept"});
  EXPECT_EQ(summary.unsafeNames, (std::vector<std::string>{"../../escape", "/root"}));
  const auto entries = archiveEntries(path("all.npz"));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.count("kept.npy"), 1u);
}

// Variables many times larger than export's buffers, whole and widened
// from bfloat16, in two shards.
class LargeExportTest : public ScratchTest {
 protected:
  static constexpr size_t kElements = size_t{1} << 20;  // 4 MiB of float32

  void SetUp() override {
    ScratchTest::SetUp();
    CheckpointWriter writer(2);
    std::vector<float> values(kElements);
    std::vector<uint16_t> halves(kElements);
    for (size_t i = 0; i < kElements; ++i) {
      // The periods 4099 and 97 are odd, so they divide no power-of-two buffer size. A chunk
      // dropped or copied to the wrong offset would therefore change the bytes. The bfloat16
      // patterns run from 0x3f80 (1.0) to 0x3fe0, all below 2.0.
      values[i] = static_cast<float>(i % 4099) - 7.5f;
      halves[i] = static_cast<uint16_t>(0x3f80 + i % 97);
    }
    writer.addVariable("big", gt::kFloat, {static_cast<int64_t>(kElements)}, bytesOf(values), 1);
    writer.addVariable("wide", gt::kBfloat16, {static_cast<int64_t>(kElements)}, bytesOf(halves), 0);
    writer.write(path("c.index"));
  }
};

TEST_F(LargeExportTest, EntriesAreTheVariablesWhole) {
  Checkpoint checkpoint(path("c.index"));
  exportNpz(checkpoint, path("all.npz"), {});
  const auto entries = archiveEntries(path("all.npz"));  // libzip checks each CRC-32 too
  ASSERT_EQ(entries.size(), 2u);
  for (const char* name : {"big", "wide"}) {
    writeNpy(checkpoint, checkpoint.find(name), {}, path("one.npy"));
    // EXPECT_TRUE on == avoids printing megabytes of bytes when the entry differs.
    EXPECT_TRUE(entries.at(std::string(name) + ".npy").second == fileBytes(path("one.npy")))
        << name;
  }
}

TEST_F(LargeExportTest, AFailedWriteLeavesNoArchive) {
  Checkpoint checkpoint(path("c.index"));
  {
    // The archive holds about 8 MiB of entries, since the bfloat16 variable is widened to 4 MiB.
    // Under this 1 MiB limit the write fails partway, and the error names the target.
    const velmar::testing::FileSizeLimit limit(size_t{1} << 20);
    EXPECT_THAT(errorOf([&] { exportNpz(checkpoint, path("all.npz"), {}); }),
                HasSubstr("velmar_tf:WriteFailed: Cannot write " + path("all.npz")));
  }
  EXPECT_FALSE(fs::exists(path("all.npz")));
  int files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder_)) ++files;
  EXPECT_EQ(files, 3);  // index and two shards: no temporary file left
  exportNpz(checkpoint, path("all.npz"), {});  // the checkpoint still reads
  EXPECT_EQ(archiveEntries(path("all.npz")).size(), 2u);
}

}  // namespace
}  // namespace tfinspect::testing
