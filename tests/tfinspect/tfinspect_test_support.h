// Test support for tfinspect: a scratch folder per test, the error a call
// raises, and .npy files read back.
#ifndef TESTS_TFINSPECT_TFINSPECT_TEST_SUPPORT_H_
#define TESTS_TFINSPECT_TFINSPECT_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "checkpoint_test_support.h"
#include "graph_bytes.h"
#include "tfinspect/error.h"

namespace tfinspect::testing {

// The checkpoint tests' scratch folder and file helpers.
using ScratchTest = graphport::testing::ScratchFolderTest;
using graphport::testing::fileBytes;
inline void writeFile(const std::string& path, const std::string& bytes) {
  graphport::testing::replaceWithFile(path, bytes);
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
