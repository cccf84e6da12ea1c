// A result file written through a descriptor so that a failed or
// interrupted run leaves no file looking complete:
//  - a new name, or an existing regular file, is written under a PendingFile's
//    temporary name (mode 0666 less the umask, as a plain create gives) and
//    renamed over the final name by commit(); an existing file stays as it
//    was until then, and the temporary goes when the OutputFile is destroyed
//    uncommitted or the process is ended by SIGINT, SIGTERM or SIGHUP;
//  - "-" writes to standard output (left open by commit());
//  - any other existing name (a device such as /dev/null, a FIFO, a symbolic
//    link such as /dev/stdout) is opened and written directly, and never
//    removed.
// Every call is checked; failures throw OutputError naming the final path
// ("standard output" for "-").  Owns its descriptor; one thread at a time.
#ifndef VELMAR_OUTPUTS_OUTPUT_FILE_H_
#define VELMAR_OUTPUTS_OUTPUT_FILE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "outputs/pending_file.h"

namespace velmar::outputs {

class OutputFile {
 public:
  explicit OutputFile(std::string path);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  void write(const void* data, size_t size);
  void write(std::string_view text) { write(text.data(), text.size()); }
  // Moves the write position to `offset` from the start (fails on pipes).
  void seek(int64_t offset);
  // Closes the file, checked, and renames it into place.
  void commit();

 private:
  [[noreturn]] void fail(const std::string& action) const;

  std::string path_;  // as named in errors
  std::optional<PendingFile> pending_;  // for files written under a temporary name
  int fd_ = -1;
  bool ownsFd_ = true;  // false for standard output
};

}  // namespace velmar::outputs

#endif  // VELMAR_OUTPUTS_OUTPUT_FILE_H_
