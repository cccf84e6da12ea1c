// OutputFile: a file written under a temporary name in its final folder and
// renamed into place by commit(); destroyed uncommitted, it removes the
// temporary file, so no output looks complete after a failure.  Also wraps
// stdout for the name "-".  Owns its descriptor.  One thread.
#ifndef TFINSPECT_OUTPUT_FILE_H_
#define TFINSPECT_OUTPUT_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace tfinspect {

class OutputFile {
 public:
  explicit OutputFile(std::string path);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Throws Error(kWriteFailed).
  void write(const char* bytes, size_t size);
  // Moves the write position to `offset` from the start (not on stdout).
  void seek(int64_t offset);
  void commit();

 private:
  std::string path_;
  std::string temporary_;
  int file_ = -1;
  bool committed_ = false;
};

}  // namespace tfinspect

#endif  // TFINSPECT_OUTPUT_FILE_H_
