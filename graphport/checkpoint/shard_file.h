// ShardFile: one data shard of a TensorFlow tensor bundle, open for
// positioned reads, optionally checksummed as they are read.  The one place
// that opens, range-checks and reads shard files, for the checkpoint reader
// and the tools alike.
//
// Construction refuses (std::runtime_error) a missing file or one that is
// not a regular file: FIFOs and devices would block or stream forever.
// Owns the descriptor.  Any thread may read; reads do not move a file
// position.
#ifndef GRAPHPORT_CHECKPOINT_SHARD_FILE_H_
#define GRAPHPORT_CHECKPOINT_SHARD_FILE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace graphport {

// A tensor's stored bytes as its index entry places and checksums them.
struct StoredTensor {
  std::string_view key;     // the entry's key, for messages
  int64_t offset = 0;
  int64_t size = 0;
  uint32_t maskedCrc32c = 0;  // as the entry records it
};

class ShardFile {
 public:
  explicit ShardFile(std::string path);
  ShardFile(const ShardFile&) = delete;
  ShardFile& operator=(const ShardFile&) = delete;
  ~ShardFile();

  // Throws unless `size` bytes at `offset` lie inside the file.
  void checkRange(int64_t offset, int64_t size) const;

  // Fills `destination` with `size` bytes at `offset` (checked first) with
  // one positioned read (more only when the kernel returns fewer bytes, as
  // it does past 2 GiB).  When `crc` is given, reads chunks of a few hundred
  // KiB instead and extends `*crc` by each right after its read, while it is
  // still in cache.  Throws when the file ends early.
  void read(int64_t offset, int64_t size, char* destination, uint32_t* crc = nullptr) const;

  // Throws a "Checksum mismatch ..." std::runtime_error unless `computed`,
  // the CRC-32C of `tensor`'s bytes in this file, is the one its entry
  // records.
  void verifyChecksum(const StoredTensor& tensor, uint32_t computed) const;

  const std::string& path() const { return path_; }
  int64_t size() const { return size_; }

 private:
  std::string path_;
  int file_ = -1;
  int64_t size_ = 0;
};

}  // namespace graphport

#endif  // GRAPHPORT_CHECKPOINT_SHARD_FILE_H_
