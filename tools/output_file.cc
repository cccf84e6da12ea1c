/*
 * Wraps a POSIX descriptor so that each write is retried until every byte is stored, and a file
 * abandoned before commit is closed and, when regular, unlinked. fail() captures errno, discards
 * the file, then throws, so after any thrown error the object holds no descriptor.
 */
#include "output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace velmar::tools {

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) fail("cannot create");
  struct stat info;
  // regular_ is true only when fstat succeeds and reports a regular file, so devices, pipes and
  // unstattable files are never unlinked.
  regular_ = ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode);
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::write(const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd_, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A zero-byte write sets no errno, so EIO supplies a reason for the message.
      if (written == 0) errno = EIO;
      fail("cannot write");
    }
    bytes += written;
    size -= static_cast<size_t>(written);
  }
}

void OutputFile::commit() {
  const int fd = fd_;
  // fd_ is cleared before close, so neither the failure path nor the destructor closes the
  // descriptor a second time.
  fd_ = -1;
  if (::close(fd) != 0) {
    const int error = errno;
    if (regular_) ::unlink(path_.c_str());
    // errno is restored because unlink may overwrite the error close reported.
    errno = error;
    fail("cannot write");
  }
}

void OutputFile::fail(const std::string& action) {
  const std::string reason = std::strerror(errno);
  discard();
  throw OutputError(path_ + ": " + action + ": " + reason);
}

void OutputFile::discard() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  if (regular_) ::unlink(path_.c_str());
}

}  // namespace velmar::tools
