// Checkpoints whose tensor bytes or recorded checksums were damaged: every
// read (get, export, the object graph at opening) must refuse them with
// velmar_tf:BadCheckpoint and leave no output file behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "graphport/checkpoint/testing/checkpoint_writer.h"
#include "tfinspect/checkpoint.h"
#include "tfinspect/npy.h"
#include "tfinspect/npz_export.h"
#include "tfinspect_test_support.h"

namespace tfinspect::testing {
namespace {

namespace gt = graphport::testing;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// A variable of `count` distinct floats.
std::string floats(size_t count) {
  // Element i holds i * 0.25, so floats(4) gives 0, 0.25, 0.5 and 0.75. That is 16 bytes, the size
  // the FlippedDataByte message expects.
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = static_cast<float>(i) * 0.25f;
  return gt::bytesOf(values);
}

// One damage scenario. `name` names the instantiated test and is what PrintTo shows.
struct DamageCase {
  const char* name;
  // Writes the checkpoint, with "v" to be read, and damages it.
  std::function<void(gt::CheckpointWriter&)> build;
  // Text expected after the "velmar_tf:BadCheckpoint: " prefix. It is matched as a substring, so
  // it may stop anywhere in the full message.
  const char* error;
  // When set, the test only checks that constructing the Checkpoint fails, because no read can
  // follow.
  bool failsAtOpening = false;  // the object graph is damaged
};

// Lets gtest print a failing parameter by its name instead of by its raw bytes.
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

// Toggles one bit of the byte at offset `at` in the given shard. `build` runs before `write`, so
// the checksum recorded in the index still describes the undamaged bytes.
void flipByte(gt::CheckpointWriter& writer, int32_t shard, size_t at) {
  writer.shards()[shard][at] ^= 0x10;
}

class DamagedCheckpointTest : public ScratchTest,
                              public ::testing::WithParamInterface<DamageCase> {
 protected:
  // "sound" is added before the case's build, so the damaged "v" sits beside an intact variable.
  // old.npz is written last, so a failed export can be shown to leave an existing file untouched.
  void SetUp() override {
    ScratchTest::SetUp();
    gt::CheckpointWriter writer(2);
    writer.addVariable("sound", gt::kInt32, {2}, gt::bytesOf<int32_t>({7, 8}));
    // The damage is applied to the writer's in-memory shards, so it reaches disk in the write call
    // on the next line.
    GetParam().build(writer);
    writer.write(path("c.index"));
    writeFile(path("old.npz"), "previous contents");
  }

  // The files in the folder: index, two shards and old.npz, nothing left
  // over from a failed write.
  size_t fileCount() const {
    // Counts every entry in the scratch folder, subdirectories included, so any stray temporary
    // output raises the count.
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder_)) ++files;
    return files;
  }
};

TEST_P(DamagedCheckpointTest, IsRefusedByEveryRead) {
  const std::string expected = std::string("velmar_tf:BadCheckpoint: ") + GetParam().error;
  // Damage to the object graph is caught while the Checkpoint is constructed, so there is no open
  // checkpoint to try reads on.
  if (GetParam().failsAtOpening) {
    EXPECT_THAT(errorOf([&] { Checkpoint checkpoint(path("c.index")); }), HasSubstr(expected));
    return;
  }
  // Damage to variable data must not stop opening. The error appears only when "v" is actually
  // read.
  Checkpoint checkpoint(path("c.index"));
  EXPECT_THAT(errorOf([&] { writeNpy(checkpoint, checkpoint.find("v"), {}, path("v.npy")); }),
              HasSubstr(expected));
  EXPECT_FALSE(fs::exists(path("v.npy")));
  // The export targets both a fresh name and an existing file. Failing on the existing one must
  // keep its old bytes, as checked below.
  for (const char* out : {"new.npz", "old.npz"}) {
    EXPECT_THAT(errorOf([&] { exportNpz(checkpoint, path(out), {}); }), HasSubstr(expected));
  }
  EXPECT_FALSE(fs::exists(path("new.npz")));
  EXPECT_EQ(fileBytes(path("old.npz")), "previous contents");
  EXPECT_EQ(fileCount(), 4u);
  // The sound variable beside it still reads.
  writeNpy(checkpoint, checkpoint.find("sound"), {}, path("sound.npy"));
  // Reading after the failures shows that a refused entry leaves the Checkpoint usable for the
  // other entries.
  EXPECT_EQ(readNpy(fileBytes(path("sound.npy"))).data, gt::bytesOf<int32_t>({7, 8}));
}

// Shard 1 holds only what the cases put there, from offset 0.
constexpr size_t kManyFloats = 400000;  // 1.6 MB: several checksummed chunks

// The last argument turns each case's name into its test name, e.g.
// Cases/DamagedCheckpointTest.FlippedDataByte/0.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedCheckpointTest,
    ::testing::Values(
        DamageCase{"FlippedDataByte",
                   [](gt::CheckpointWriter& w) {
                     // Shard 1 receives these 16 bytes at offset 0. Byte 5 lies in the second
                     // float.
                     w.addVariable("v", gt::kFloat, {2, 2}, floats(4), 1);
                     flipByte(w, 1, 5);
                   },
                   "Checksum mismatch in entry v: its 16 bytes at offset 0 of data shard"},
        DamageCase{"FlippedByteInTheLastChunkOfALargeVariable",
                   [](gt::CheckpointWriter& w) {
                     w.addVariable("v", gt::kFloat, {kManyFloats}, floats(kManyFloats), 1);
                     // 400000 * 4 - 1 = 1599999, the final byte of the 1600000-byte variable.
                     // Damage in the last chunk must still fail the whole entry.
                     flipByte(w, 1, kManyFloats * 4 - 1);
                   },
                   "Checksum mismatch in entry v: its 1600000 bytes"},
        DamageCase{"FlippedByteInTheFirstChunkOfALargeVariable",
                   [](gt::CheckpointWriter& w) {
                     w.addVariable("v", gt::kFloat, {kManyFloats}, floats(kManyFloats), 1);
                     flipByte(w, 1, 0);
                   },
                   "Checksum mismatch in entry v"},
        DamageCase{"FlippedCrcInTheEntry",
                   [](gt::CheckpointWriter& w) {
                     // The data is intact; only the entry's recorded checksum, given as the last
                     // argument, disagrees with it.
                     w.addVariable("v", gt::kInt64, {3}, gt::bytesOf<int64_t>({1, 2, 3}), 1,
                                   "crc32c: 12345");
                   },
                   "Checksum mismatch in entry v"},
        DamageCase{"WrongCrcOfAnEmptyVariable",
                   [](gt::CheckpointWriter& w) {
                     // Shape {0, 3} has no elements, so the data is empty. Even so, the recorded
                     // checksum is compared and refused.
                     w.addVariable("v", gt::kFloat, {0, 3}, "", 1, "crc32c: 12345");
                   },
                   "Checksum mismatch in entry v: its 0 bytes"},
        DamageCase{"FlippedBfloat16ByteWhileWidening",
                   [](gt::CheckpointWriter& w) {
                     // Three 2-byte values make 6 bytes, so offset 4 is the first byte of the
                     // third value.
                     w.addVariable("v", gt::kBfloat16, {3},
                                   gt::bytesOf<uint16_t>({0x3f80, 0x4000, 0x4040}), 1);
                     flipByte(w, 1, 4);
                   },
                   "Checksum mismatch in entry v"},
        DamageCase{"DamagedSliceOfAPartitionedVariable",
                   [](gt::CheckpointWriter& w) {
                     // The top slice goes to shard 0 and the bottom to shard 1, each floats(3), 12
                     // bytes. Flipping byte 2 of shard 1 damages only the bottom slice at offset
                     // 0, which is what the message names.
                     gt::WrittenSlice top{{0, 0}, {1, -1}, floats(3), 0};
                     gt::WrittenSlice bottom{{1, 0}, {1, -1}, floats(3), 1};
                     w.addPartitionedVariable("v", gt::kFloat, {2, 3}, {top, bottom});
                     flipByte(w, 1, 2);
                   },
                   "Checksum mismatch in entry v (a slice): its 12 bytes at offset 0"},
        DamageCase{"FlippedObjectGraphByte",
                   [](gt::CheckpointWriter& w) {
                     // The object graph tensor is written last into shard 1, so the shard's final
                     // byte belongs to it.
                     w.putObjectGraphTensor(w.objectGraphTensor(), 1);
                     flipByte(w, 1, w.shards()[1].size() - 1);
                   },
                   "Checksum mismatch in entry _CHECKPOINTABLE_OBJECT_GRAPH", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tfinspect::testing
