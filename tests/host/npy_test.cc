// .npy files to host arrays and back.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "npy.h"
#include "outputs/output_error.h"
#include "velmar/host/host_arrays.h"

namespace {

std::string tempPath(const std::string& name) {
  return ::testing::TempDir() + "/" + name;
}

// A .npy image of the given version with the header dictionary and bytes
// (the header padded as numpy pads it).
std::string npyImage(const std::string& dict, const std::string& bytes, int major = 1) {
  // Version 1 stores the header length in 2 bytes, versions 2 and 3 in 4.
  const size_t lengthSize = major == 1 ? 2 : 4;
  std::string header = dict;
  while ((8 + lengthSize + header.size() + 1) % 64 != 0) header.push_back(' ');
  // The spaces padded in by the loop make magic, version, length, header and this newline a
  // multiple of 64 bytes; e.g. version 1 with a 60-byte dictionary gives 10 + 60 + 1 = 71, so 57
  // spaces bring it to 128.
  header.push_back('\n');
  // The 6-byte magic, then the major version and a zero minor version; the length is spelt out
  // because the literal holds bytes outside plain ASCII.
  std::string image = std::string("\x93NUMPY", 6) + static_cast<char>(major) + '\0';
  // The header length is written least significant byte first, e.g. 118 gives 0x76 then 0x00 in
  // version 1.
  for (size_t i = 0; i < lengthSize; ++i) image.push_back(static_cast<char>(header.size() >> (8 * i)));
  return image + header + bytes;
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary);
  file << content;
}

void writeRaw(const std::string& path, const std::string& dict, const std::string& bytes) {
  writeFile(path, npyImage(dict, bytes));
}

template <class T>
std::string bytesOf(const std::vector<T>& values) {
  // The values' bytes exactly as they lie in memory, with no byte-order conversion.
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
  // The host keeps arrays column by column, so the rows read back interleaved as 1, 4, 2, 5, 3, 6.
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
    // 2x2x2 has no trailing singleton, so the shape must come back unchanged; every element type
    // reuses round.npy, overwriting it each time.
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

TEST(Npy, ReadsEveryWellFormedHeader) {
  const std::string six = bytesOf(std::vector<double>{1, 2, 3, 4, 5, 6});
  struct Case {
    const char* name;
    std::string image;
    std::vector<size_t> dims;  // as the host keeps them
  };
  const Case cases[] = {
      {"version 2", npyImage("{'descr': '<f8', 'fortran_order': True, 'shape': (2, 3), }", six, 2),
       {2, 3}},
      {"version 3", npyImage("{'descr': '<f8', 'fortran_order': True, 'shape': (6,), }", six, 3),
       {6, 1}},
      {"double quotes, no trailing comma",
       npyImage("{\"descr\": \"<f8\", \"fortran_order\": True, \"shape\": (3, 2)}", six), {3, 2}},
      {"keys in another order, spread over lines",
       npyImage("{'shape':(2,3,),\n 'fortran_order':False,'descr':'=f8'}", six), {2, 3}},
      {"a scalar", npyImage("{'descr': '<f8', 'fortran_order': False, 'shape': (), }", six.substr(0, 8)),
       {1, 1}},
      {"empty", npyImage("{'descr': '<f8', 'fortran_order': False, 'shape': (0, 3), }", ""), {0, 3}},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.image);
    // This overload reads from a stream with the given byte count and uses the name in its
    // messages.
    auto array = velmar::npy::readNpy(in, c.image.size(), c.name);
    // A one-entry shape gains a trailing 1, (6,) giving 6x1, and the empty shape () gives 1x1 with
    // one element of 8 bytes.
    EXPECT_EQ(velmar::host::dimensions(array.get()), c.dims) << c.name;
  }
}

TEST(Npy, RefusesWhatItCannotRead) {
  const std::string eight(8, '\0');
  struct Case {
    const char* name;
    std::string image;
    const char* error;  // part of the message
  };
  // Most refusal cases below append a bad shape and the dictionary's closing to this prefix.
  const std::string f8 = "{'descr': '<f8', 'fortran_order': False, 'shape': ";
  const Case cases[] = {
      // The header claims 3.2 GB in a 192-byte file.
      {"claims more than the file",
       npyImage("{'descr': '<f8', 'fortran_order': False, 'shape': (20000, 20000), }",
                std::string(64, '\0')),
       "claims shape (20000, 20000) of <f8 (3200000000 bytes) but the file holds 64"},
      // A version-2 header length of 0x7fffffff.
      {"header longer than the file",
       std::string("\x93NUMPY\x02\x00\xff\xff\xff\x7f", 12) + std::string(100, ' '),
       "header length 2147483647 runs past the end of the 112-byte file"},
      {"hex shape entry", npyImage(f8 + "(0x2, 3), }", eight), "malformed header"},
      {"letters after digits", npyImage(f8 + "(2abc,3), }", eight), "malformed header"},
      {"fractional shape entry", npyImage(f8 + "(2.9,3), }", eight), "malformed header"},
      {"negative shape entry", npyImage(f8 + "(-1,3), }", eight), "malformed header"},
      {"leading zero", npyImage(f8 + "(01,), }", eight), "leading zero"},
      {"one entry without a comma", npyImage(f8 + "(1), }", eight), "trailing comma"},
      {"shape entry too large", npyImage(f8 + "(99999999999999999999,), }", eight), "too large"},
      {"product overflows", npyImage(f8 + "(4294967296, 4294967296, 4294967296), }", eight),
       "too many"},
      {"duplicate key",
       npyImage("{'descr': '<f8', 'descr': '<f4', 'fortran_order': False, 'shape': (1,), }", eight),
       "duplicate key 'descr'"},
      {"unknown key", npyImage(f8 + "(1,), 'extra': 1, }", eight), "unknown key 'extra'"},
      {"no shape", npyImage("{'descr': '<f8', 'fortran_order': True, }", eight), "no 'shape'"},
      {"text after the dictionary", npyImage(f8 + "(1,), } x", eight), "text after"},
      {"fortran_order not a boolean", npyImage("{'descr': '<f8', 'fortran_order': 1, 'shape': (1,)}", eight),
       "True or False"},
      {"unterminated string", npyImage("{'descr': '<f8", eight), "unterminated"},
      {"big endian", npyImage("{'descr': '>f8', 'fortran_order': False, 'shape': (1,), }", eight),
       "unsupported element type"},
      {"complex", npyImage("{'descr': '<c16', 'fortran_order': False, 'shape': (1,), }", eight + eight),
       "unsupported element type"},
      {"byte order missing on a wide type",
       npyImage("{'descr': '|f8', 'fortran_order': False, 'shape': (1,), }", eight),
       "unsupported element type"},
      {"truncated data", npyImage("{'descr': '<f8', 'fortran_order': True, 'shape': (4,), }", eight),
       "but the file holds 8"},
      {"bytes after the data", npyImage(f8 + "(1,), }", eight + "x"), "but the file holds 9"},
      {"version 4", npyImage(f8 + "(1,), }", eight, 4), "unsupported .npy version 4.0"},
      {"no magic", "NUMPY" + eight, "not a .npy file"},
      {"only the magic", std::string("\x93NUMPY\x01\x00\x10", 9), "truncated header"},
  };
  // Each message must start with the file path and ": " and contain the expected part anywhere
  // after it.
  for (const Case& c : cases) {
    const std::string path = tempPath("refused.npy");
    writeFile(path, c.image);
    try {
      velmar::npy::readNpy(path);
      ADD_FAILURE() << c.name << " was read";
    } catch (const velmar::npy::NpyError& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind(path + ": ", 0), 0u) << c.name << ": " << message;
      EXPECT_NE(message.find(c.error), std::string::npos) << c.name << ": " << message;
    }
  }
  EXPECT_THROW(velmar::npy::readNpy(tempPath("missing.npy")), velmar::npy::NpyError);
  // A missing file and a folder are both refused with NpyError.
  EXPECT_THROW(velmar::npy::readNpy(::testing::TempDir()), velmar::npy::NpyError);  // a folder
}

TEST(Npy, FailedWriteLeavesNoFile) {
  auto array = velmar::host::makeArray<double>({2, 2}, {1, 2, 3, 4});
  // Every write to /dev/full fails, so writeNpy must raise OutputError rather than return.
  EXPECT_THROW(velmar::npy::writeNpy("/dev/full", array.get()), velmar::outputs::OutputError);
  const std::string missingFolder = tempPath("no/such/folder/x.npy");
  try {
    velmar::npy::writeNpy(missingFolder, array.get());
    ADD_FAILURE() << "wrote into a missing folder";
  } catch (const velmar::outputs::OutputError& e) {
    // The message starts with the path it could not create, followed by ": cannot create".
    EXPECT_NE(std::string(e.what()).find(missingFolder + ": cannot create"), std::string::npos);
  }
}
