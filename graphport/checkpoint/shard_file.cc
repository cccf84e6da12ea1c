/*
 * Opens one shard file read-only and serves positioned reads that are range-checked first and can
 * fold each chunk into a running CRC-32C. It also compares a computed checksum with the masked one
 * an entry records. The constructor fixes the file size once, and checkRange compares every
 * request against it before read calls pread. So reads neither move nor depend on a shared file
 * position, and calls do not need to come in any order.
 */
#include "graphport/checkpoint/shard_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "graphport/checkpoint/crc32c.h"

namespace graphport {
namespace {

// Bytes read at a time when a range is checksummed as it is read.
constexpr int64_t kChecksumChunkBytes = 256 * 1024;

// "0x" and eight hexadecimal digits.
std::string hex(uint32_t value) {
  // Eleven bytes hold "0x", eight digits and the terminating null.
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

}  // namespace

ShardFile::ShardFile(std::string path) : path_(std::move(path)) {
  struct stat status {};
  // The path is checked before it is opened, so a FIFO is refused without an open call that could
  // block.
  if (stat(path_.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    throw std::runtime_error("Data shard " + path_ + " is missing or not a regular file");
  }
  file_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (file_ < 0 || fstat(file_, &status) != 0) {
    if (file_ >= 0) close(file_);
    throw std::runtime_error("Cannot open data shard " + path_);
  }
  // The size comes from the opened descriptor, so every later range check uses the file as it was
  // opened.
  size_ = status.st_size;
}

ShardFile::~ShardFile() { close(file_); }

void ShardFile::checkRange(int64_t offset, int64_t size) const {
  if (offset < 0 || size < 0) {
    throw std::runtime_error("Negative offset " + std::to_string(offset) + " or size " +
                             std::to_string(size) + " in data shard " + path_);
  }
  // Written as a subtraction so that offset plus size cannot overflow; for example, offset 10 and
  // size 5 in a 12-byte file fail because 5 > 12 - 10.
  if (offset > size_ || size > size_ - offset) {
    throw std::runtime_error("The " + std::to_string(size) + " bytes at offset " +
                             std::to_string(offset) + " lie beyond the end of data shard " +
                             path_ + " (" + std::to_string(size_) + " bytes)");
  }
}

void ShardFile::read(int64_t offset, int64_t size, char* destination, uint32_t* crc) const {
  checkRange(offset, size);
  // Without a checksum the whole range is requested at once, and the loop repeats only after a
  // short read.
  const int64_t chunk = crc == nullptr ? size : kChecksumChunkBytes;
  int64_t done = 0;
  while (done < size) {
    const ssize_t got =
        pread(file_, destination + done, std::min(chunk, size - done), offset + done);
    if (got < 0 && errno == EINTR) continue;
    // A result of zero means the file ended: the loop stops and the short read is thrown below.
    if (got <= 0) break;
    if (crc != nullptr) *crc = crc32c::extend(*crc, destination + done, got);
    done += got;
  }
  if (done != size) {
    throw std::runtime_error("Short read of " + std::to_string(done) + " of " +
                             std::to_string(size) + " bytes from data shard " + path_);
  }
}

void ShardFile::verifyChecksum(const StoredTensor& tensor, uint32_t computed) const {
  const uint32_t recorded = crc32c::unmask(tensor.maskedCrc32c);
  if (computed == recorded) return;
  throw std::runtime_error("Checksum mismatch in entry " + std::string(tensor.key) + ": its " +
                           std::to_string(tensor.size) + " bytes at offset " +
                           std::to_string(tensor.offset) + " of data shard " + path_ +
                           " have CRC-32C " + hex(computed) + ", the entry records " +
                           hex(recorded));
}

}  // namespace graphport
