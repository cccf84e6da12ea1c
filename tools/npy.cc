/*
 * Reads and writes .npy files as host arrays. readNpy checks the preamble, version and header
 * length against the file size, parses the header and maps its descr to an element class. It
 * accepts the file only when the data bytes equal the shape's exact size, then copies them in,
 * reordering C-order data into column-major order. writeNpy declares every array Fortran-ordered
 * in a version 1 header padded to 64 bytes, then writes the data as it lies.
 */
#include "npy.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "outputs/output_file.h"
#include "velmar/class_traits.h"

namespace velmar::npy {
namespace {

// These are the first kMagicLength bytes of every .npy file; kMagicLength leaves out the literal's
// terminating null.
constexpr char kMagic[] = "\x93NUMPY";
constexpr size_t kMagicLength = 6;
// Longer headers are refused: the three keys of a supported file need far
// less, whatever its rank.
constexpr uint64_t kMaxHeaderLength = 1 << 20;

// Little-endian ('<'), native on this platform ('='), or without order
// ('|', single bytes only), then the letter and the element size.
const ClassTraits& classOfDescr(const std::string& descr, const std::string& name) {
  // Matches the letter and size digit of each class: an 8-byte class accepts '<' or '=' followed
  // by its letter and "8". '|' is accepted only for one-byte classes. The size is a single digit,
  // so only element sizes up to 9 can match.
  if (descr.size() == 3 && (descr[0] == '<' || descr[0] == '=' || descr[0] == '|')) {
    for (const ClassTraits& traits : kClassTable) {
      const char letter = numpyTypeLetter(traits.kind);
      const char size = static_cast<char>('0' + traits.elementSize);
      if (letter != 0 && descr[1] == letter && descr[2] == size &&
          (descr[0] != '|' || traits.elementSize == 1)) {
        return traits;
      }
    }
  }
  throw NpyError(name + ": unsupported element type '" + descr + "'");
}

std::string descrOfClass(qaClassID classID) {
  const ClassTraits* traits = findClass(classID);
  const char letter = traits != nullptr ? numpyTypeLetter(traits->kind) : 0;
  if (letter == 0) throw NpyError("arrays of this class cannot be written as .npy");
  // One-byte classes get '|' and all others '<', which are both forms that classOfDescr accepts
  // when reading back.
  return {traits->elementSize == 1 ? '|' : '<', letter,
          static_cast<char>('0' + traits->elementSize)};
}

std::string shapeText(const std::vector<uint64_t>& shape) {
  std::string text = "(";
  for (size_t d = 0; d < shape.size(); ++d) text += (d ? ", " : "") + std::to_string(shape[d]);
  // Uses the Python tuple spelling: "()" for rank 0, "(5,)" for rank 1, and "(3, 4)" otherwise.
  return text + (shape.size() == 1 ? ",)" : ")");
}

// Moves C-order elements (last index fastest) into column-major order.
void reorderFromC(const char* source, char* target, const std::vector<size_t>& shape,
                  size_t elementSize, size_t count) {
  const size_t rank = shape.size();
  std::vector<size_t> index(rank, 0);
  std::vector<size_t> columnStride(rank, 1);
  // Column-major strides. Shape [2, 3] gives strides [1, 2], so C-order element k = 1, at index
  // (0, 1), lands at position 0*1 + 1*2 = 2.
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
  if (!file) throw NpyError(path + ": cannot open: " + std::strerror(errno));
  struct stat info;
  // The size from stat bounds every read below; a directory or device is refused even though it
  // opened.
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw NpyError(path + ": not a regular file");
  }
  return readNpy(file, static_cast<uint64_t>(info.st_size), path);
}

host::ArrayPtr readNpy(std::istream& in, uint64_t size, const std::string& name) {
  // Magic, version, header length.
  char preamble[kMagicLength + 2];
  if (size < sizeof preamble || !in.read(preamble, sizeof preamble) ||
      std::memcmp(preamble, kMagic, kMagicLength) != 0) {
    throw NpyError(name + ": not a .npy file");
  }
  const int major = static_cast<unsigned char>(preamble[kMagicLength]);
  const int minor = static_cast<unsigned char>(preamble[kMagicLength + 1]);
  if (major < 1 || major > 3 || minor != 0) {
    throw NpyError(name + ": unsupported .npy version " + std::to_string(major) + "." +
                   std::to_string(minor));
  }
  // Version 1 stores the header length in 2 little-endian bytes, and versions 2 and 3 in 4; the
  // bytes not read stay zero.
  const uint64_t lengthSize = major == 1 ? 2 : 4;
  unsigned char lengthBytes[4] = {0, 0, 0, 0};
  if (size < sizeof preamble + lengthSize ||
      !in.read(reinterpret_cast<char*>(lengthBytes), static_cast<std::streamsize>(lengthSize))) {
    throw NpyError(name + ": truncated header");
  }
  const uint64_t headerLength = lengthBytes[0] | lengthBytes[1] << 8 | lengthBytes[2] << 16 |
                                static_cast<uint64_t>(lengthBytes[3]) << 24;
  const uint64_t dataOffset = sizeof preamble + lengthSize + headerLength;
  // headerLength is at most 2^32 - 1, so dataOffset cannot overflow before this comparison.
  if (dataOffset > size) {
    throw NpyError(name + ": header length " + std::to_string(headerLength) +
                   " runs past the end of the " + std::to_string(size) + "-byte file");
  }
  if (headerLength > kMaxHeaderLength) {
    throw NpyError(name + ": header length " + std::to_string(headerLength) +
                   " is above the limit of " + std::to_string(kMaxHeaderLength));
  }

  // The header, and what it claims checked against the bytes that follow.
  std::string headerText(headerLength, '\0');
  if (!in.read(headerText.data(), static_cast<std::streamsize>(headerLength))) {
    throw NpyError(name + ": truncated header");
  }
  NpyHeader header;
  try {
    header = parseNpyHeader(headerText);
  } catch (const NpyError& e) {
    throw NpyError(name + ": " + e.what());
  }
  const ClassTraits& traits = classOfDescr(header.descr, name);
  const uint64_t elementSize = traits.elementSize;
  const uint64_t available = size - dataOffset;
  uint64_t count = 1;
  for (uint64_t extent : header.shape) {
    // Stops before count * extent * elementSize would pass 2^64 - 1 and marks count with the
    // maximum, which no file size can match. A zero extent makes count 0 and is never divided by.
    if (extent != 0 && count > std::numeric_limits<uint64_t>::max() / elementSize / extent) {
      count = std::numeric_limits<uint64_t>::max();  // more than any file holds
      break;
    }
    count *= extent;
  }
  const bool overflow = count == std::numeric_limits<uint64_t>::max();
  // The data must fill the rest of the file exactly: shape (2, 3) of an 8-byte type needs 48
  // bytes, and 47 or 49 are both refused.
  if (overflow || count * elementSize != available) {
    throw NpyError(name + ": the header claims shape " + shapeText(header.shape) + " of " +
                   header.descr + " (" +
                   (overflow ? std::string("too many") : std::to_string(count * elementSize)) +
                   " bytes) but the file holds " + std::to_string(available) +
                   " bytes of data");
  }

  const std::vector<size_t> shape(header.shape.begin(), header.shape.end());
  host::ArrayPtr array(qaCreateUninitNumericArray(shape.size(), shape.data(), traits.id, qaREAL));
  if (!array) throw NpyError(name + ": out of memory for " + shapeText(header.shape));
  char* data = static_cast<char*>(qaGetData(array.get()));
  // An array with a zero extent has no data to read and is returned with just its shape.
  if (count == 0) return array;
  const auto bytes = static_cast<std::streamsize>(count * elementSize);
  // Fortran-ordered data already matches the array's layout, and for rank 0 or 1 the two orders
  // coincide, so both cases read straight in. C-ordered data of rank 2 or more goes through a
  // temporary buffer of the same size and reorderFromC.
  if (header.fortranOrder || shape.size() < 2) {
    if (!in.read(data, bytes)) throw NpyError(name + ": truncated data");
  } else {
    std::vector<char> raw(static_cast<size_t>(bytes));
    if (!in.read(raw.data(), bytes)) throw NpyError(name + ": truncated data");
    reorderFromC(raw.data(), data, shape, elementSize, count);
  }
  return array;
}

void writeNpy(const std::string& path, const qaArray* array) {
  std::ostringstream shape;
  const size_t rank = qaGetNumberOfDimensions(array);
  const size_t* dims = qaGetDimensions(array);
  // A comma goes after each extent but the last, and also after the only extent for rank 1: dims
  // [5] give "5," and [3, 4] give "3,4".
  for (size_t d = 0; d < rank; ++d) shape << dims[d] << (rank == 1 || d + 1 < rank ? "," : "");
  std::string header = "{'descr': '" + descrOfClass(qaGetClassID(array)) +
                       "', 'fortran_order': True, 'shape': (" + shape.str() + "), }";
  // Pad so that the data starts on a 64-byte boundary; the header ends in '\n'.
  const size_t unpadded = kMagicLength + 2 + 2 + header.size() + 1;
  // Pads with spaces so that the magic, version, 2-byte length, header and '\n' total a multiple
  // of 64. A 70-character dict gives 81 bytes, which 47 spaces pad to 128.
  header.append((64 - unpadded % 64) % 64, ' ');
  header.push_back('\n');

  std::string preamble(kMagic, kMagicLength);
  preamble += {'\x01', '\x00', static_cast<char>(header.size() & 0xff),
               static_cast<char>(header.size() >> 8)};
  outputs::OutputFile file(path);
  file.write(preamble + header);
  // The data is written in the array's own element order, which the header declares as Fortran
  // order.
  file.write(qaGetData(array), qaGetNumberOfElements(array) * qaGetElementSize(array));
  file.commit();
}

}  // namespace velmar::npy
