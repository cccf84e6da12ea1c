// Direct tests of checkTableBlocks on sound tables: whatever LevelDB's table
// writer or TensorFlow produced must pass, compressed or not, and so must
// the hand-laid tables whose bent copies the broken-checkpoint cases use.
// Its refusals are checked through the reader in broken_checkpoints.cc.
#include <gtest/gtest.h>
#include <leveldb/env.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/table.h>
#include <leveldb/table_builder.h>

#include <filesystem>
#include <memory>

#include "checkpoint_test_support.h"
#include "crafted_table.h"
#include "graphport/checkpoint/table_guard.h"

namespace graphport::testing {
namespace {

std::unique_ptr<leveldb::RandomAccessFile> openFile(const std::string& path) {
  leveldb::RandomAccessFile* file = nullptr;
  const leveldb::Status status = leveldb::Env::Default()->NewRandomAccessFile(path, &file);
  EXPECT_TRUE(status.ok()) << status.ToString();
  return std::unique_ptr<leveldb::RandomAccessFile>(file);
}

// Checks the table at `path`, then reads it through LevelDB; returns its
// number of entries.
int checkAndCount(const std::string& path) {
  const uint64_t size = std::filesystem::file_size(path);
  const auto file = openFile(path);
  checkTableBlocks(*file, size);
  leveldb::Table* opened = nullptr;
  const leveldb::Status status =
      leveldb::Table::Open(leveldb::Options(), file.get(), size, &opened);
  EXPECT_TRUE(status.ok()) << status.ToString();
  const std::unique_ptr<leveldb::Table> table(opened);
  const std::unique_ptr<leveldb::Iterator> it(table->NewIterator(leveldb::ReadOptions()));
  int entries = 0;
  for (it->SeekToFirst(); it->Valid(); it->Next()) ++entries;
  EXPECT_TRUE(it->status().ok()) << it->status().ToString();
  return entries;
}

struct WrittenTable {
  const char* name;
  leveldb::CompressionType compression;
  size_t blockSize;
  int restartInterval;
  int entries;
  int valueSize;
};

class WrittenTableTest : public ScratchFolderTest,
                         public ::testing::WithParamInterface<WrittenTable> {};

// Keys with shared prefixes and compressible values, over many small blocks
// and restart points.
TEST_P(WrittenTableTest, PassesAndReadsBack) {
  const WrittenTable& param = GetParam();
  leveldb::Options options;
  options.compression = param.compression;
  options.block_size = param.blockSize;
  options.block_restart_interval = param.restartInterval;
  const std::string tablePath = path("table.index");
  leveldb::WritableFile* opened = nullptr;
  ASSERT_TRUE(leveldb::Env::Default()->NewWritableFile(tablePath, &opened).ok());
  const std::unique_ptr<leveldb::WritableFile> file(opened);
  leveldb::TableBuilder builder(options, file.get());
  for (int i = 0; i < param.entries; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "layer/kernel/%06d", i);
    builder.Add(key, std::string(param.valueSize, static_cast<char>('a' + i % 3)));
  }
  ASSERT_TRUE(builder.Finish().ok());
  ASSERT_TRUE(file->Close().ok());

  EXPECT_EQ(checkAndCount(tablePath), param.entries);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, WrittenTableTest,
    ::testing::Values(WrittenTable{"Empty", leveldb::kSnappyCompression, 4096, 16, 0, 0},
                      WrittenTable{"OneEntry", leveldb::kNoCompression, 4096, 16, 1, 0},
                      WrittenTable{"ManyBlocksPlain", leveldb::kNoCompression, 256, 4, 2000, 40},
                      WrittenTable{"ManyBlocksSnappy", leveldb::kSnappyCompression, 256, 4, 2000,
                                   40},
                      WrittenTable{"EveryEntryARestart", leveldb::kSnappyCompression, 1024, 1, 500,
                                   300},
                      WrittenTable{"ValuesLargerThanBlocks", leveldb::kSnappyCompression, 64, 16,
                                   50, 100000}),
    caseName<WrittenTable>);

class CraftedTableTest : public ScratchFolderTest {};

// The broken-checkpoint cases bend these tables; unbent, they are sound.
TEST_F(CraftedTableTest, SoundLayoutsPass) {
  using namespace crafted;
  const std::string twoEntries = block(entry("b", "2") + entry("c", "3"), {0, 5});
  const std::vector<std::pair<std::string, int>> tables = {
      {tableFile({}), 0},
      {tableFile({block(entry("a", "1")), twoEntries}), 3},
      {tableFile({twoEntries}, [](const auto& h) { return snappyBlock(indexOf(h).bytes); }), 2},
  };
  for (const auto& [bytes, entries] : tables) {
    replaceWithFile(path("crafted.index"), bytes);
    EXPECT_EQ(checkAndCount(path("crafted.index")), entries);
  }
}

// Every index file TensorFlow wrote among the shared fixtures, some with
// Snappy-compressed data blocks.
TEST(TensorflowTableTest, EveryFixtureIndexPasses) {
  const std::filesystem::path root = std::string(VELMAR_FIXTURES_DIR) + "/tensorflow";
  if (!std::filesystem::is_directory(root)) GTEST_SKIP() << "no TensorFlow fixtures at " << root;
  int checked = 0;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    if (item.path().extension() != ".index") continue;
    SCOPED_TRACE(item.path().string());
    EXPECT_GT(checkAndCount(item.path().string()), 0);
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace graphport::testing
