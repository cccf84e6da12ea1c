// The checksums of checkpoint tensors: every tensor of every checkpoint
// TensorFlow wrote among the shared fixtures (numeric and string) against
// the checksum its entry records, and the string layouts that hold no
// tensor of the given element count.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "checkpoint_test_support.h"
#include "graphport/checkpoint/crc32c.h"
#include "graphport/checkpoint/tensor_checksum.h"

namespace graphport::testing {
namespace {

TEST(TensorChecksumTest, EveryFixtureTensorMatchesItsEntry) {
  const std::filesystem::path root = std::string(VELMAR_FIXTURES_DIR) + "/tensorflow";
  if (!std::filesystem::is_directory(root)) GTEST_SKIP() << "no TensorFlow fixtures at " << root;
  int numeric = 0;
  int strings = 0;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    if (item.path().extension() != ".index") continue;
    const std::string index = item.path().string();
    const auto table = readIndexTable(index);
    const int numShards = static_cast<int>(
        intField(*parseBinary("tensorflow.BundleHeaderProto", table.at("")), "num_shards"));
    for (const auto& [key, value] : table) {
      if (key.empty()) continue;
      SCOPED_TRACE(index + " " + key);
      const auto entry = parseBinary("tensorflow.BundleEntryProto", value);
      const std::string bytes =
          fileBytes(shardPath(index, static_cast<int>(intField(*entry, "shard_id")), numShards))
              .substr(intField(*entry, "offset"), intField(*entry, "size"));
      const auto recorded = static_cast<uint32_t>(intField(*entry, "crc32c"));
      if (intField(*entry, "dtype") != kString) {
        ++numeric;
        EXPECT_EQ(crc32c::mask(crc32c::value(bytes.data(), bytes.size())), recorded);
        continue;
      }
      ++strings;
      uint64_t elements = 1;
      for (const auto* shape : messageFields(*entry, "shape")) {
        for (const auto* dim : messageFields(*shape, "dim")) elements *= intField(*dim, "size");
      }
      const std::optional<uint32_t> checksum =
          stringTensorChecksum(bytes.data(), bytes.size(), elements);
      ASSERT_TRUE(checksum.has_value());
      EXPECT_EQ(crc32c::mask(*checksum), recorded);
    }
  }
  EXPECT_GT(numeric, 100);
  EXPECT_GT(strings, 0);
}

// Two strings, "ab" and "", as stored: lengths 2 and 0, 4 bytes, "ab".
const std::string kTwoStrings = std::string("\x02\x00", 2) + "\x11\x22\x33\x44" + "ab";

struct Layout {
  const char* name;
  std::string bytes;
  uint64_t elements;
  bool holds;
};

const Layout kLayouts[] = {
    {"TwoStrings", kTwoStrings, 2, true},
    {"NoElementsJustTheLengthsChecksum", "\x11\x22\x33\x44", 0, true},
    {"NoBytes", "", 1, false},
    {"MoreElementsThanBytes", kTwoStrings, 9, false},
    {"LengthEndsEarly", "\x80", 1, false},
    {"LengthOfElevenBytes", std::string(10, '\xff') + "\x01" + "\x11\x22\x33\x44", 1, false},
    {"LengthsChecksumCut", std::string("\x00\x11\x22\x33", 4), 1, false},
    {"ElementBytesCut", kTwoStrings.substr(0, kTwoStrings.size() - 1), 2, false},
    {"LengthsSumWrapsAround",
     std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 10) + "\x02" + "\x11\x22\x33\x44",
     2, false},
};

class StringLayoutTest : public ::testing::TestWithParam<Layout> {};

TEST_P(StringLayoutTest, ChecksumOnlyWhenTheBytesHoldTheElements) {
  const Layout& layout = GetParam();
  EXPECT_EQ(stringTensorChecksum(layout.bytes.data(), layout.bytes.size(), layout.elements)
                .has_value(),
            layout.holds);
}

INSTANTIATE_TEST_SUITE_P(Layouts, StringLayoutTest, ::testing::ValuesIn(kLayouts),
                         caseName<Layout>);

// Every byte of the tensor counts, the lengths by their values; bytes after
// the last element are no part of it.
TEST(StringLayoutTest, CoversTheLengthsAndEveryByteAndNothingAfter) {
  const uint32_t checksum = *stringTensorChecksum(kTwoStrings.data(), kTwoStrings.size(), 2);
  const std::string longer = kTwoStrings + "zz";
  EXPECT_EQ(stringTensorChecksum(longer.data(), longer.size(), 2), checksum);
  // "a" and "b": the same bytes after the lengths.
  const std::string otherLengths = std::string("\x01\x01", 2) + kTwoStrings.substr(2);
  EXPECT_NE(stringTensorChecksum(otherLengths.data(), otherLengths.size(), 2), checksum);
  for (size_t at = 2; at < kTwoStrings.size(); ++at) {
    std::string changed = kTwoStrings;
    changed[at] ^= 0x01;
    EXPECT_NE(stringTensorChecksum(changed.data(), changed.size(), 2), checksum) << "byte " << at;
  }
}

}  // namespace
}  // namespace graphport::testing
