// Test support for the checkpoint tests: a scratch folder per test, the
// checkpoints that the tables of cases build, and small file helpers.
#ifndef TESTS_CHECKPOINT_CHECKPOINT_TEST_SUPPORT_H_
#define TESTS_CHECKPOINT_CHECKPOINT_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "graphport/checkpoint/testing/checkpoint_writer.h"

namespace graphport::testing {

// A fresh folder for the test's files, removed afterwards.
class ScratchFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "checkpoint-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // A path inside the scratch folder.
  std::string path(const std::string& name) const { return (folder_ / name).string(); }

  std::filesystem::path folder_;
};

inline void resizeFile(const std::string& path, uintmax_t size) {
  std::filesystem::resize_file(path, size);
}

inline void overwriteFile(const std::string& path, const std::string& bytes, std::streamoff at = 0) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(at);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void replaceWithFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A checkpoint that the reader must refuse: built by `build` into a writer
// of `numShards` shards (`build` returns the node number to read), then
// damaged on disk by `damage` when given.
// The failure comes while the reader is being constructed or while the
// variable is read, with an error text containing `text`.
struct BrokenCheckpoint {
  enum Stage { kConstruction, kVariableRead };
  const char* name;
  std::function<int(CheckpointWriter&)> build;
  std::function<void(const std::string& indexPath)> damage;
  Stage stage;
  const char* text;
  int numShards = 1;
};

std::vector<BrokenCheckpoint> brokenCheckpoints();

// Test names of a table of cases with a `name` member.
template <class Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// The texts the reader raises verbatim; others are checked as parts.
inline bool isFixedText(const std::string& text) {
  return text == "Entry not found" || text == "An unexpected message was found" ||
         text == "An unexpected message was found.";
}

}  // namespace graphport::testing

#endif  // TESTS_CHECKPOINT_CHECKPOINT_TEST_SUPPORT_H_
