#include "outputs/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "outputs/output_error.h"

namespace velmar::outputs {
namespace {

// True when `path` should be written under a temporary name: it does not
// exist (or cannot be looked at, so that creating it reports why) or is a
// regular file.
bool replacedByRename(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode);
}

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  if (path_ == "-") {
    path_ = "standard output";
    fd_ = STDOUT_FILENO;
    ownsFd_ = false;
    return;
  }
  if (!replacedByRename(path_)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) fail("create");
    return;
  }
  // Registered before the file exists, so that a signal cannot leave it.
  pending_.emplace(path_);
  // A file of that name can only be left by an earlier process of this id.
  ::unlink(pending_->path().c_str());
  fd_ = ::open(pending_->path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd_ < 0) fail("create");
}

OutputFile::~OutputFile() {
  if (fd_ >= 0 && ownsFd_) ::close(fd_);
}

void OutputFile::write(const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd_, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;  // no progress and no reason given
      fail("write");
    }
    bytes += written;
    size -= static_cast<size_t>(written);
  }
}

void OutputFile::seek(int64_t offset) {
  if (::lseek(fd_, offset, SEEK_SET) < 0) fail("seek in");  // devices may report 0
}

void OutputFile::commit() {
  if (!ownsFd_) return;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail("write");
  if (pending_) pending_->publish();
}

void OutputFile::fail(const std::string& action) const {
  throw OutputError(path_, action, errno);
}

}  // namespace velmar::outputs
