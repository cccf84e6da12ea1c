// .npy files to host arrays and back.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "npy.h"
#include "velmar/host_arrays.h"

namespace {

std::string tempPath(const std::string& name) {
  return ::testing::TempDir() + "/" + name;
}

// Writes a version-1 .npy file with the given header dictionary and bytes.
void writeRaw(const std::string& path, const std::string& dict, const std::string& bytes) {
  std::string header = dict;
  while ((10 + header.size() + 1) % 16 != 0) header.push_back(' ');
  header.push_back('\n');
  std::ofstream file(path, std::ios::binary);
  file.write("\x93NUMPY\x01\x00", 8);
  file.put(static_cast<char>(header.size() & 0xff));
  file.put(static_cast<char>(header.size() >> 8));
  file << header << bytes;
}

template <class T>
std::string bytesOf(const std::vector<T>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

}  // namespace

TEST(Npy, COrderKeepsTheShape) {
  // A 2x3 C-order matrix [[1,2,3],[4,5,6]] is stored row by row.
  const std::string path = tempPath("c_order.npy");
  writeRaw(path, "{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }",
           bytesOf(std::vector<double>{1, 2, 3, 4, 5, 6}));
  auto array = velmar::npy::readNpy(path);
  EXPECT_EQ(velmar::host::dimensions(array.get()), (std::vector<size_t>{2, 3}));
  EXPECT_EQ(velmar::host::elements<double>(array.get()), (std::vector<double>{1, 4, 2, 5, 3, 6}));
}

TEST(Npy, ThreeDimensionalCOrder) {
  const std::string path = tempPath("c_cube.npy");
  std::vector<int16_t> values(24);
  for (int i = 0; i < 24; ++i) values[i] = static_cast<int16_t>(i);
  writeRaw(path, "{'descr': '<i2', 'fortran_order': False, 'shape': (2, 3, 4), }",
           bytesOf(values));
  auto array = velmar::npy::readNpy(path);
  const auto got = velmar::host::elements<int16_t>(array.get());
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 3; ++b)
      for (int c = 0; c < 4; ++c) EXPECT_EQ(got[a + 2 * b + 6 * c], a * 12 + b * 4 + c);
}

TEST(Npy, WriteThenReadRoundTripsEveryClass) {
  auto check = [](auto sample) {
    using T = decltype(sample);
    auto array = velmar::host::makeArray<T>({2, 2, 2}, std::vector<T>(8, sample));
    const std::string path = tempPath("round.npy");
    velmar::npy::writeNpy(path, array.get());
    auto back = velmar::npy::readNpy(path);
    EXPECT_EQ(qaGetClassID(back.get()), qaGetClassID(array.get()));
    EXPECT_EQ(velmar::host::dimensions(back.get()), (std::vector<size_t>{2, 2, 2}));
    EXPECT_EQ(velmar::host::elements<T>(back.get()), std::vector<T>(8, sample));
  };
  check(1.5);
  check(-2.5f);
  check(int8_t{-3});
  check(uint8_t{200});
  check(int32_t{-70000});
  check(uint64_t{1} << 60);
  check(true);
}

TEST(Npy, RefusesWhatItCannotRead) {
  struct Case {
    const char* name;
    std::string dict;
    std::string bytes;
  };
  const Case cases[] = {
      {"big_endian", "{'descr': '>f8', 'fortran_order': False, 'shape': (1,), }", std::string(8, '\0')},
      {"complex", "{'descr': '<c16', 'fortran_order': False, 'shape': (1,), }", std::string(16, '\0')},
      {"truncated", "{'descr': '<f8', 'fortran_order': True, 'shape': (4,), }", std::string(8, '\0')},
      {"no_shape", "{'descr': '<f8', 'fortran_order': True, }", std::string(8, '\0')},
  };
  for (const Case& c : cases) {
    const std::string path = tempPath(std::string(c.name) + ".npy");
    writeRaw(path, c.dict, c.bytes);
    EXPECT_THROW(velmar::npy::readNpy(path), velmar::npy::NpyError) << c.name;
  }
  EXPECT_THROW(velmar::npy::readNpy(tempPath("missing.npy")), velmar::npy::NpyError);
}
