// Reading one checkpoint variable as the bytes of a numpy array: elements
// in C order (TensorFlow's), in the numpy type that matches its dtype.
// bfloat16, which numpy lacks, is widened to float32 unless raw 16-bit
// patterns are asked for.  A partitioned variable is joined from its slices
// into one buffer the size of the variable; a whole one streams from its
// shard through a buffer of a few MiB.  Every stored byte is checked against
// its entry's checksum as it is read: a slice before it is joined, a whole
// variable's bytes by the read that delivers the last of them, so a caller
// that consumes the stream to its end never takes damaged bytes for sound.
#ifndef TFINSPECT_TENSOR_STREAM_H_
#define TFINSPECT_TENSOR_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tfinspect/checkpoint.h"

namespace tfinspect {

struct OutputOptions {
  bool rawBfloat16 = false;  // bfloat16 as its uint16 bit patterns
};

// The numpy form of a variable's elements.
struct OutputFormat {
  std::string descr;         // numpy's type string, e.g. "<f4", "|b1"
  size_t width = 0;          // bytes per output element
  bool widenBfloat16 = false;
  bool swapBfloat16 = false;  // the stored bfloat16 is big-endian
};

// Throws Error(kUnsupportedType) for strings, resources, variants and other
// types numpy cannot hold.
OutputFormat outputFormat(const Checkpoint& checkpoint, const Variable& variable,
                          const OutputOptions& options);

// Whether outputFormat accepts the variable.
bool isNumeric(const Variable& variable);

// Pulls a variable's output bytes in order.  Borrows the checkpoint and the
// variable, which must outlive it.  One thread at a time.
class TensorStream {
 public:
  TensorStream(Checkpoint& checkpoint, const Variable& variable, const OutputFormat& format);
  TensorStream(const TensorStream&) = delete;
  TensorStream& operator=(const TensorStream&) = delete;
  ~TensorStream();

  // Output bytes in all.
  int64_t size() const { return size_; }
  // Copies the next at most `capacity` bytes into `destination`; returns
  // how many (0 at the end).  Throws Error(kBadCheckpoint) when a shard read
  // fails or the variable's bytes fail their checksum.
  size_t read(char* destination, size_t capacity);

 private:
  // Stored bytes from `storedOffset` on, at most `count`, into `destination`.
  size_t readStored(char* destination, size_t count);
  void joinParts();
  // Reads `size` bytes of `part` from `offset` within it, extending `*crc`.
  void readPart(const StoredPart& part, int64_t offset, int64_t size, char* destination,
                uint32_t* crc);
  // Throws unless `crc` is the checksum `part`'s entry records.
  void verifyPart(const StoredPart& part, uint32_t crc, const std::string& what);

  Checkpoint& checkpoint_;
  const Variable& variable_;
  OutputFormat format_;
  int64_t size_ = 0;
  int64_t produced_ = 0;
  int64_t storedOffset_ = 0;              // next stored byte to convert or copy
  uint32_t storedCrc_ = 0;                // of a whole variable's bytes up to storedOffset_
  std::unique_ptr<char[]> joined_;        // a partitioned variable's stored bytes
  std::unique_ptr<char[]> scratch_;       // stored bfloat16 awaiting widening
};

}  // namespace tfinspect

#endif  // TFINSPECT_TENSOR_STREAM_H_
