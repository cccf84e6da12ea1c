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

#include "../support/scratch_folder.h"
#include "graphport/checkpoint/testing/checkpoint_writer.h"

namespace graphport::testing {

using velmar::testing::fileBytes;
using velmar::testing::replaceWithFile;
using velmar::testing::ScratchFolderTest;

inline void resizeFile(const std::string& path, uintmax_t size) {
  std::filesystem::resize_file(path, size);
}

inline void overwriteFile(const std::string& path, const std::string& bytes, std::streamoff at = 0) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(at);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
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
