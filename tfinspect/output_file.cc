/*
 * Writes output either to stdout or to a temporary file that mkstemp creates beside the target
 * path. commit() closes that file and renames it over the target, and the destructor removes any
 * temporary that was not committed. Every failure throws kWriteFailed with the system's error
 * text.
 */
#include "tfinspect/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "tfinspect/error.h"

namespace tfinspect {
namespace {

[[noreturn]] void failed(const std::string& path, const char* action) {
  throw Error(ErrorId::kWriteFailed, "Cannot " + std::string(action) + " " + path + ": " +
                                         std::strerror(errno));
}

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  if (path_ == "-") {
    file_ = STDOUT_FILENO;
    return;
  }
  temporary_ = path_ + ".partial-XXXXXX";
  file_ = mkstemp(temporary_.data());
  if (file_ < 0) failed(path_, "create a file beside");
  // mkstemp makes the file private; give it the mode a plain create would.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(file_, 0666 & ~mask);
}

OutputFile::~OutputFile() {
  if (path_ == "-" || committed_) return;
  close(file_);
  unlink(temporary_.c_str());
}

void OutputFile::write(const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(file_, bytes, size);
    // A write interrupted by a signal before it wrote anything is retried, and a short write loops
    // for the rest of the bytes.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) failed(path_, "write");
    bytes += written;
    size -= static_cast<size_t>(written);
  }
}

void OutputFile::seek(int64_t offset) {
  if (lseek(file_, offset, SEEK_SET) != offset) failed(path_, "seek in");
}

void OutputFile::commit() {
  if (path_ == "-") return;
  if (close(file_) != 0) {
    file_ = -1;
    failed(path_, "write");
  }
  if (std::rename(temporary_.c_str(), path_.c_str()) != 0) failed(path_, "rename a file to");
  committed_ = true;
}

}  // namespace tfinspect
