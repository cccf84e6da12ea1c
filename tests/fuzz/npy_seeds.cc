// Writes the seed corpus of fuzz_npy:  npy_seeds DIR  ->  DIR/npy/
// Files of the writer (every class), and headers numpy writes that the
// writer does not: C order, version 2, a scalar, an empty array.
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "npy.h"
#include "velmar/host/host_arrays.h"

namespace {

// Builds an .npy file by hand: the magic bytes, the version `major` with minor 0, the header
// length (2 bytes for version 1, 4 for any other version), then the dictionary padded with spaces
// and ended by a newline so that the whole preamble is a multiple of 64 bytes. For example, with a
// 2-byte length a 40-character dictionary gets 13 spaces: 8 + 2 + 40 + 13 + 1 = 64.
std::string image(const std::string& dict, const std::string& data, int major) {
  const size_t lengthSize = major == 1 ? 2 : 4;
  std::string header = dict;
  while ((8 + lengthSize + header.size() + 1) % 64 != 0) header.push_back(' ');
  header.push_back('\n');
  std::string bytes = std::string("\x93NUMPY", 6) + static_cast<char>(major) + '\0';
  // The header length is written low byte first, taking only as many bytes as `lengthSize` allows.
  for (size_t i = 0; i < lengthSize; ++i) bytes.push_back(static_cast<char>(header.size() >> (8 * i)));
  return bytes + header + data;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string folder = std::string(argv[1]) + "/npy";
  // The parent folder is made first; if either folder already exists, mkdir fails and the run goes
  // on.
  mkdir(argv[1], 0755);
  mkdir(folder.c_str(), 0755);
  using velmar::host::makeArray;
  // These files come from the writer itself, one per element type.
  velmar::npy::writeNpy(folder + "/f8", makeArray<double>({2, 3}, {1, 2, 3, 4, 5, 6}).get());
  velmar::npy::writeNpy(folder + "/f4_cube", makeArray<float>({2, 2, 2}).get());
  velmar::npy::writeNpy(folder + "/i2", makeArray<int16_t>({3, 1}, {-1, 0, 1}).get());
  velmar::npy::writeNpy(folder + "/u8", makeArray<uint64_t>({1, 2}, {1, 2}).get());
  velmar::npy::writeNpy(folder + "/b1", makeArray<bool>({2, 2}, {true, false, true, true}).get());
  // 48 bytes hold six 8-byte doubles for shape (2, 3), and twelve 4-byte ints for shape (3, 2, 2).
  const std::string six(48, '\x01');
  std::ofstream(folder + "/c_order", std::ios::binary)
      << image("{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }", six, 1);
  std::ofstream(folder + "/version2", std::ios::binary)
      << image("{'descr': '<i4', 'fortran_order': False, 'shape': (3, 2, 2), }", six, 2);
  std::ofstream(folder + "/scalar", std::ios::binary)
      << image("{'descr': '|u1', 'fortran_order': False, 'shape': (), }", "\x07", 1);
  std::ofstream(folder + "/empty", std::ios::binary)
      << image("{'descr': '<f4', 'fortran_order': True, 'shape': (0, 5), }", "", 3);
  return 0;
}
