#include "npy.h"

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

namespace velmar::npy {
namespace {

constexpr char kMagic[] = "\x93NUMPY";
constexpr size_t kMagicLength = 6;

struct TypeCode {
  const char* descr;  // without the byte-order character
  qaClassID classID;
};

constexpr TypeCode kTypes[] = {
    {"f8", qaDOUBLE_CLASS}, {"f4", qaSINGLE_CLASS}, {"i1", qaINT8_CLASS},
    {"u1", qaUINT8_CLASS},  {"i2", qaINT16_CLASS},  {"u2", qaUINT16_CLASS},
    {"i4", qaINT32_CLASS},  {"u4", qaUINT32_CLASS}, {"i8", qaINT64_CLASS},
    {"u8", qaUINT64_CLASS}, {"b1", qaLOGICAL_CLASS},
};

qaClassID classOfDescr(const std::string& descr, const std::string& path) {
  if (descr.size() == 3 && (descr[0] == '<' || descr[0] == '|' || descr[0] == '=')) {
    for (const TypeCode& type : kTypes) {
      if (descr.compare(1, 2, type.descr) == 0) return type.classID;
    }
  }
  throw NpyError(path + ": unsupported element type '" + descr + "'");
}

std::string descrOfClass(qaClassID classID) {
  for (const TypeCode& type : kTypes) {
    if (type.classID == classID) {
      const bool singleByte = type.descr[1] == '1';
      return std::string(singleByte ? "|" : "<") + type.descr;
    }
  }
  throw NpyError("arrays of this class cannot be written as .npy");
}

struct Header {
  std::string descr;
  bool fortranOrder = false;
  std::vector<size_t> shape;
};

Header parseHeader(const std::string& text, const std::string& path) {
  static const std::regex descr(R"('descr'\s*:\s*'([^']*)')");
  static const std::regex order(R"('fortran_order'\s*:\s*(True|False))");
  static const std::regex shape(R"('shape'\s*:\s*\(([^)]*)\))");
  std::smatch match;
  Header header;
  if (!std::regex_search(text, match, descr)) throw NpyError(path + ": header has no descr");
  header.descr = match[1];
  if (!std::regex_search(text, match, order)) {
    throw NpyError(path + ": header has no fortran_order");
  }
  header.fortranOrder = match[1] == "True";
  if (!std::regex_search(text, match, shape)) throw NpyError(path + ": header has no shape");
  std::istringstream sizes(match[1].str());
  std::string item;
  while (std::getline(sizes, item, ',')) {
    if (item.find_first_not_of(" \t") == std::string::npos) continue;
    size_t used = 0;
    long long size = -1;
    try {
      size = std::stoll(item, &used);
    } catch (const std::exception&) {
    }
    if (size < 0) throw NpyError(path + ": bad shape entry '" + item + "'");
    header.shape.push_back(static_cast<size_t>(size));
  }
  return header;
}

// Moves C-order elements (last index fastest) into column-major order.
void reorderFromC(const char* source, char* target, const std::vector<size_t>& shape,
                  size_t elementSize, size_t count) {
  const size_t rank = shape.size();
  std::vector<size_t> index(rank, 0);
  std::vector<size_t> columnStride(rank, 1);
  for (size_t d = 1; d < rank; ++d) columnStride[d] = columnStride[d - 1] * shape[d - 1];
  for (size_t k = 0; k < count; ++k) {
    size_t position = 0;
    for (size_t d = 0; d < rank; ++d) position += index[d] * columnStride[d];
    std::memcpy(target + position * elementSize, source + k * elementSize, elementSize);
    for (size_t d = rank; d-- > 0;) {  // advance the C-order counter
      if (++index[d] < shape[d]) break;
      index[d] = 0;
    }
  }
}

}  // namespace

host::ArrayPtr readNpy(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw NpyError(path + ": cannot open");
  char preamble[kMagicLength + 2];
  if (!file.read(preamble, sizeof preamble) || std::memcmp(preamble, kMagic, kMagicLength) != 0) {
    throw NpyError(path + ": not a .npy file");
  }
  const int major = static_cast<unsigned char>(preamble[kMagicLength]);
  unsigned char lengthBytes[4] = {0, 0, 0, 0};
  const int lengthSize = major == 1 ? 2 : 4;
  if (!file.read(reinterpret_cast<char*>(lengthBytes), lengthSize)) {
    throw NpyError(path + ": truncated header");
  }
  const size_t headerLength = lengthBytes[0] | lengthBytes[1] << 8 | lengthBytes[2] << 16 |
                              static_cast<size_t>(lengthBytes[3]) << 24;
  std::string headerText(headerLength, '\0');
  if (!file.read(headerText.data(), headerLength)) throw NpyError(path + ": truncated header");
  const Header header = parseHeader(headerText, path);
  const qaClassID classID = classOfDescr(header.descr, path);

  host::ArrayPtr array(qaCreateUninitNumericArray(header.shape.size(), header.shape.data(),
                                                  classID, qaREAL));
  if (!array) throw NpyError(path + ": array too large");
  const size_t count = qaGetNumberOfElements(array.get());
  const size_t elementSize = qaGetElementSize(array.get());
  char* data = static_cast<char*>(qaGetData(array.get()));
  if (count == 0) return array;
  if (header.fortranOrder || header.shape.size() < 2) {
    if (!file.read(data, count * elementSize)) throw NpyError(path + ": truncated data");
  } else {
    std::vector<char> raw(count * elementSize);
    if (!file.read(raw.data(), raw.size())) throw NpyError(path + ": truncated data");
    reorderFromC(raw.data(), data, header.shape, elementSize, count);
  }
  return array;
}

void writeNpy(const std::string& path, const qaArray* array) {
  std::ostringstream shape;
  const size_t rank = qaGetNumberOfDimensions(array);
  const size_t* dims = qaGetDimensions(array);
  for (size_t d = 0; d < rank; ++d) shape << dims[d] << (rank == 1 || d + 1 < rank ? "," : "");
  std::string header = "{'descr': '" + descrOfClass(qaGetClassID(array)) +
                       "', 'fortran_order': True, 'shape': (" + shape.str() + "), }";
  // Pad so that the data starts on a 64-byte boundary; the header ends in '\n'.
  const size_t unpadded = kMagicLength + 2 + 2 + header.size() + 1;
  header.append((64 - unpadded % 64) % 64, ' ');
  header.push_back('\n');

  std::ofstream file(path, std::ios::binary);
  if (!file) throw NpyError(path + ": cannot create");
  file.write(kMagic, kMagicLength);
  file.put(1);
  file.put(0);
  file.put(static_cast<char>(header.size() & 0xff));
  file.put(static_cast<char>(header.size() >> 8));
  file << header;
  file.write(static_cast<const char*>(qaGetData(array)),
             static_cast<std::streamsize>(qaGetNumberOfElements(array) * qaGetElementSize(array)));
  if (!file) throw NpyError(path + ": write failed");
}

}  // namespace velmar::npy
