// A file that a front writes its results to.  Every write, and the closing,
// is checked: a failure throws OutputError naming the path and the system's
// reason (a full disk, a closed pipe, a device that takes nothing).  A file
// given up before commit() (after an error, or by an exception) is removed
// when it is a regular file, so a failed run leaves no file looking complete;
// devices and pipes are left alone.  Owns its descriptor; one thread at a time.
#ifndef VELMAR_TOOLS_OUTPUT_FILE_H_
#define VELMAR_TOOLS_OUTPUT_FILE_H_

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmar::tools {

class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class OutputFile {
 public:
  // Creates or truncates the file at `path`.
  explicit OutputFile(std::string path);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  void write(const void* data, size_t size);
  void write(std::string_view text) { write(text.data(), text.size()); }

  // Closes the file; throws when the last data cannot be stored.
  void commit();

 private:
  [[noreturn]] void fail(const std::string& action);
  void discard();

  std::string path_;
  int fd_ = -1;
  bool regular_ = false;
};

}  // namespace velmar::tools

#endif  // VELMAR_TOOLS_OUTPUT_FILE_H_
