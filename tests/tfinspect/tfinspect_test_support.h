// Test support for tfinspect: a scratch folder per test, the error a call
// raises, and .npy files read back.
#ifndef TESTS_TFINSPECT_TFINSPECT_TEST_SUPPORT_H_
#define TESTS_TFINSPECT_TFINSPECT_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "graph_bytes.h"
#include "tfinspect/error.h"

namespace tfinspect::testing {

// A fresh folder for the test's files, removed afterwards.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tfinspect-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  std::string path(const std::string& name) const { return (folder_ / name).string(); }

  std::filesystem::path folder_;
};

inline std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The identifier of the tfinspect::Error that `call` throws; a failure when
// it throws none or another exception.
template <class Call>
std::string errorOf(Call&& call) {
  try {
    call();
  } catch (const Error& e) {
    return e.identifier() + ": " + e.what();
  }
  ADD_FAILURE() << "no error";
  return {};
}

// A .npy file's header dictionary and data.
struct NpyFile {
  std::string header;
  std::string data;
};

inline NpyFile readNpy(const std::string& bytes) {
  NpyFile npy;
  if (bytes.size() < 10 || bytes.compare(0, 6, "\x93NUMPY") != 0) return npy;
  const size_t length = static_cast<unsigned char>(bytes[8]) |
                        static_cast<size_t>(static_cast<unsigned char>(bytes[9])) << 8;
  npy.header = bytes.substr(10, length);
  npy.data = bytes.substr(10 + length);
  return npy;
}

}  // namespace tfinspect::testing

#endif  // TESTS_TFINSPECT_TFINSPECT_TEST_SUPPORT_H_
