// Test support for tfinspect: a scratch folder per test, object graphs
// built as raw bytes (for graphs too large or too broken for text format),
// and .npy files read back.
#ifndef TESTS_TFINSPECT_TFINSPECT_TEST_SUPPORT_H_
#define TESTS_TFINSPECT_TFINSPECT_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// A TrackableObjectGraph written field by field.
class GraphBytes {
 public:
  struct Child {
    int64_t node;
    std::string name;
  };
  struct Slot {
    int64_t original;
    std::string name;
    int64_t value;
  };

  // Appends a node; `variableKey` non-empty makes it a variable.
  GraphBytes& node(const std::vector<Child>& children, const std::string& variableKey = "",
                   const std::vector<Slot>& slots = {}) {
    std::string object;
    {
      google::protobuf::io::StringOutputStream stream(&object);
      google::protobuf::io::CodedOutputStream out(&stream);
      for (const Child& child : children) {
        std::string reference;
        {
          google::protobuf::io::StringOutputStream s(&reference);
          google::protobuf::io::CodedOutputStream r(&s);
          r.WriteTag(1 << 3 | 0);
          r.WriteVarint64(static_cast<uint64_t>(child.node));
          writeString(r, 2, child.name);
        }
        writeString(out, 1, reference);
      }
      if (!variableKey.empty()) {
        std::string attribute;
        {
          google::protobuf::io::StringOutputStream s(&attribute);
          google::protobuf::io::CodedOutputStream a(&s);
          writeString(a, 1, "VARIABLE_VALUE");
          writeString(a, 3, variableKey);
        }
        writeString(out, 2, attribute);
      }
      for (const Slot& slot : slots) {
        std::string reference;
        {
          google::protobuf::io::StringOutputStream s(&reference);
          google::protobuf::io::CodedOutputStream r(&s);
          r.WriteTag(1 << 3 | 0);
          r.WriteVarint64(static_cast<uint64_t>(slot.original));
          writeString(r, 2, slot.name);
          r.WriteTag(3 << 3 | 0);
          r.WriteVarint64(static_cast<uint64_t>(slot.value));
        }
        writeString(out, 3, reference);
      }
    }
    google::protobuf::io::StringOutputStream stream(&bytes_);
    google::protobuf::io::CodedOutputStream out(&stream);
    writeString(out, 1, object);
    ++count_;
    return *this;
  }

  const std::string& bytes() const { return bytes_; }
  int count() const { return count_; }

 private:
  static void writeString(google::protobuf::io::CodedOutputStream& out, int field,
                          const std::string& text) {
    out.WriteTag(static_cast<uint32_t>(field) << 3 | 2);
    out.WriteVarint64(text.size());
    out.WriteString(text);
  }

  std::string bytes_;
  int count_ = 0;
};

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
