/*
 * Builds the text header of a C-order .npy array from a dtype descriptor and shape, and writes one
 * variable as a .npy file. The header goes first, then the TensorStream's bytes in 4 MiB chunks.
 * The output is committed only once the whole declared size has arrived.
 */
#include "tfinspect/npy.h"

#include <memory>

#include "outputs/output_error.h"
#include "outputs/output_file.h"
#include "tfinspect/error.h"

namespace tfinspect {

std::string npyHeader(const std::string& descr, const std::vector<int64_t>& shape) {
  std::string dict = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': (";
  for (size_t d = 0; d < shape.size(); ++d) {
    dict += std::to_string(shape[d]);
    // A single dimension keeps Python's trailing tuple comma, as in "(3,)". Zero dimensions give
    // "()", and several give "(2, 3)".
    dict += shape.size() == 1 ? "," : d + 1 < shape.size() ? ", " : "";
  }
  dict += "), }";
  // Version 1.0 has a 16-bit header length; 2.0 (for very many dimensions)
  // a 32-bit one.
  const bool wide = dict.size() + 1 + 10 > 0xffff;
  const size_t prefix = wide ? 12 : 10;  // magic, version, header length
  // Rounds magic, version, length field, dict and newline up to a multiple of 64. With a 50-byte
  // dict: (10 + 50 + 1 + 63) / 64 * 64 = 64, so 3 spaces and a newline follow and the length field
  // holds 54.
  const size_t total = (prefix + dict.size() + 1 + 63) / 64 * 64;
  dict.append(total - prefix - dict.size() - 1, ' ');
  dict += '\n';
  std::string header = wide ? std::string("\x93NUMPY\x02\x00", 8) : std::string("\x93NUMPY\x01\x00", 8);
  for (size_t byte = 0; byte < prefix - 8; ++byte) {
    // The header length is stored little-endian, in 2 bytes for version 1.0 or 4 bytes for 2.0.
    header += static_cast<char>((dict.size() >> (8 * byte)) & 0xff);
  }
  return header + dict;
}

void writeNpy(Checkpoint& checkpoint, const Variable& variable, const OutputOptions& options,
              const std::string& path) try {
  const OutputFormat format = outputFormat(checkpoint, variable, options);
  TensorStream stream(checkpoint, variable, format);
  velmar::outputs::OutputFile out(path);
  const std::string header = npyHeader(format.descr, variable.shape);
  out.write(header.data(), header.size());
  constexpr size_t kChunk = size_t{4} << 20;
  const std::unique_ptr<char[]> buffer(new char[kChunk]);
  int64_t written = 0;
  while (const size_t got = stream.read(buffer.get(), kChunk)) {
    out.write(buffer.get(), got);
    written += static_cast<int64_t>(got);
  }
  // A stream that stops short throws here, before commit, so a truncated array is never committed.
  if (written != stream.size()) {
    throw Error(ErrorId::kBadCheckpoint, variable.path + " ended after " + std::to_string(written) +
                                             " of " + std::to_string(stream.size()) + " bytes");
  }
  out.commit();
} catch (const velmar::outputs::OutputError& e) {
  throw outputFailure(e);
}

}  // namespace tfinspect
