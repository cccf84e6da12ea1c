/*
 * Streams one variable's elements in the numpy layout that outputFormat picks. An unpartitioned
 * variable is read from its shard piece by piece, with its CRC built up across reads and checked
 * when the last stored byte arrives. A partitioned variable is read, checked and scattered slice
 * by slice into one buffer at construction, then copied out from there. bfloat16 may also be
 * widened to float32 through a 1 MiB scratch buffer on the way.
 */
#include "tfinspect/tensor_stream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "graphport/checkpoint/shard_file.h"
#include "tfinspect/dtypes.h"
#include "tfinspect/error.h"

namespace tfinspect {
namespace {

constexpr size_t kScratchBytes = size_t{1} << 20;

// Copies a slice's stored bytes (C order over `part.shape`) into place in
// `whole` (C order over `shape`).  Runs of the innermost dimension are
// contiguous on both sides.
void scatter(const char* stored, const StoredPart& part, const std::vector<int64_t>& shape,
             size_t width, char* whole) {
  const size_t rank = shape.size();
  if (rank == 0) {
    std::memcpy(whole, stored, width);
    return;
  }
  // Element strides of the whole variable.
  std::vector<int64_t> strides(rank, 1);
  // For shape {4, 6} the strides are {6, 1}. A slice starting at {2, 3} with shape {2, 3} and
  // width 4 makes 2 runs of 12 bytes, placed at elements 15 and 21, which are byte offsets 60 and
  // 84.
  for (size_t d = rank - 1; d > 0; --d) strides[d - 1] = strides[d] * shape[d];
  const size_t run = static_cast<size_t>(part.shape[rank - 1]) * width;
  int64_t runs = 1;
  for (size_t d = 0; d + 1 < rank; ++d) runs *= part.shape[d];
  if (run == 0 || runs == 0) return;
  std::vector<int64_t> index(rank, 0);  // position inside the slice, last dim fixed at 0
  for (int64_t r = 0; r < runs; ++r) {
    int64_t element = 0;
    for (size_t d = 0; d < rank; ++d) element += (part.start[d] + index[d]) * strides[d];
    std::memcpy(whole + element * width, stored + r * run, run);
    // Advances the index like an odometer over every dimension except the last, with the innermost
    // of those turning fastest.
    for (size_t d = rank - 1; d-- > 0;) {
      if (++index[d] < part.shape[d]) break;
      index[d] = 0;
    }
  }
}

// bfloat16 is the upper half of a float32.
void widen(const char* stored, size_t count, bool swap, char* out) {
  for (size_t i = 0; i < count; ++i) {
    const auto* b = reinterpret_cast<const uint8_t*>(stored + 2 * i);
    // The pair of bytes is read as a little-endian 16-bit value, or big-endian when swap is set.
    // Bytes 80 3f without swap give 0x3f80, which becomes 0x3f800000, the float 1.0.
    const uint32_t bits = swap ? (uint32_t{b[0]} << 8 | b[1]) : (uint32_t{b[1]} << 8 | b[0]);
    const uint32_t wide = bits << 16;
    std::memcpy(out + 4 * i, &wide, 4);
  }
}

}  // namespace

bool isNumeric(const Variable& variable) {
  const DtypeInfo info = dtypeInfo(variable.dtype);
  return info.width != 0 && (info.numpyCode != nullptr || baseDtype(variable.dtype) == kDtBfloat16);
}

OutputFormat outputFormat(const Checkpoint& checkpoint, const Variable& variable,
                          const OutputOptions& options) {
  const DtypeInfo info = dtypeInfo(variable.dtype);
  if (!isNumeric(variable)) {
    throw Error(ErrorId::kUnsupportedType,
                variable.path + " holds " + dtypeName(variable.dtype) +
                    (baseDtype(variable.dtype) == kDtString
                         ? ", strings, which have no numeric array form"
                         : ", which has no numpy counterpart"));
  }
  // The output keeps the checkpoint's own byte order, except that widened bfloat16 is always
  // described as "<f4". One-byte types use '|', numpy's mark for no byte order.
  const char order = checkpoint.bigEndian() ? '>' : '<';
  OutputFormat format;
  if (baseDtype(variable.dtype) == kDtBfloat16) {
    if (options.rawBfloat16) {
      format.descr = std::string(1, order) + "u2";
      format.width = 2;
    } else {
      format.descr = "<f4";
      format.width = 4;
      format.widenBfloat16 = true;
      format.swapBfloat16 = checkpoint.bigEndian();
    }
    return format;
  }
  format.width = info.width;
  format.descr = std::string(1, info.width == 1 ? '|' : order) + info.numpyCode;
  return format;
}

TensorStream::TensorStream(Checkpoint& checkpoint, const Variable& variable,
                           const OutputFormat& format)
    : checkpoint_(checkpoint), variable_(variable), format_(format) {
  // size_ counts output bytes, so widened bfloat16 has twice the stored size.
  size_ = variable.elementCount() * static_cast<int64_t>(format.width);
  if (variable.partitioned) {
    joinParts();
  } else if (variable.storedBytes() == 0) {
    // readStored only verifies after a non-empty read, so an empty variable's checksum is checked
    // here, against a CRC of 0.
    verifyPart(variable.parts.front(), 0, variable.key);  // no read will
  }
  if (format.widenBfloat16) scratch_.reset(new char[kScratchBytes]);
}

TensorStream::~TensorStream() = default;

void TensorStream::joinParts() {
  const int64_t total = variable_.storedBytes();
  const size_t width = dtypeInfo(variable_.dtype).width;
  // At least one byte is allocated, so an empty variable still has a buffer.
  joined_.reset(new char[std::max<int64_t>(total, 1)]);
  std::vector<char> stored;
  for (const StoredPart& part : variable_.parts) {
    stored.resize(static_cast<size_t>(part.size));
    uint32_t crc = 0;
    readPart(part, 0, part.size, stored.data(), &crc);
    verifyPart(part, crc, variable_.key + " (a slice)");
    scatter(stored.data(), part, variable_.shape, width, joined_.get());
  }
}

size_t TensorStream::readStored(char* destination, size_t count) {
  const int64_t left = variable_.storedBytes() - storedOffset_;
  // Reads are clamped to the stored bytes that remain, so a count past the end returns fewer
  // bytes, and 0 once the end is reached.
  count = static_cast<size_t>(std::min<int64_t>(count, left));
  if (joined_) {
    std::memcpy(destination, joined_.get() + storedOffset_, count);
  } else {
    const StoredPart& part = variable_.parts.front();
    readPart(part, storedOffset_, static_cast<int64_t>(count), destination, &storedCrc_);
    // The checksum is checked only after the part's last byte has been read; if a caller stops
    // early, the checksum is never verified.
    if (count > 0 && storedOffset_ + static_cast<int64_t>(count) == part.size) {
      verifyPart(part, storedCrc_, variable_.key);
    }
  }
  storedOffset_ += count;
  return count;
}

void TensorStream::readPart(const StoredPart& part, int64_t offset, int64_t size,
                            char* destination, uint32_t* crc) {
  const graphport::ShardFile& file = checkpoint_.shard(part.shard);
  try {
    file.read(part.offset + offset, size, destination, crc);
  } catch (const std::exception& e) {
    throw Error(ErrorId::kBadCheckpoint, e.what());
  }
}

void TensorStream::verifyPart(const StoredPart& part, uint32_t crc, const std::string& what) {
  const graphport::ShardFile& file = checkpoint_.shard(part.shard);
  try {
    file.verifyChecksum({what, part.offset, part.size, part.maskedCrc32c}, crc);
  } catch (const std::exception& e) {
    throw Error(ErrorId::kBadCheckpoint, e.what());
  }
}

size_t TensorStream::read(char* destination, size_t capacity) {
  capacity = static_cast<size_t>(std::min<int64_t>(capacity, size_ - produced_));
  size_t done = 0;
  if (!format_.widenBfloat16) {
    done = readStored(destination, capacity);
  } else {
    // Each round reads at most kScratchBytes / 2 elements, which is 1 MiB of stored bytes, and
    // writes 4 bytes per element. A capacity under 4 bytes returns 0 even before the end of the
    // stream.
    while (done + 4 <= capacity) {
      const size_t elements = std::min((capacity - done) / 4, kScratchBytes / 2);
      const size_t got = readStored(scratch_.get(), elements * 2);
      widen(scratch_.get(), got / 2, format_.swapBfloat16, destination + done);
      done += got * 2;
      if (got < elements * 2) break;
    }
  }
  produced_ += done;
  return done;
}

}  // namespace tfinspect
