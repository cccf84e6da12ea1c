// A temporary file that must not outlive a failed or interrupted run.  It
// names a hidden file beside its final name; whoever writes the output
// (this library's OutputFile, GDAL, libpng) creates it under that name.
// Destroyed before publish(), it removes the file; publish() renames it to
// the final name.  While it lives, SIGINT, SIGTERM and SIGHUP remove its file
// before the process ends (for each signal whose disposition was the default,
// ending the process, when a PendingFile was made; handlers that others
// installed, and ignored signals, are left alone).  A SIGKILL leaves the
// temporary name, which never looks like a finished output.  Up to 16 live
// names are registered for the handlers; any thread may create and destroy
// them, one thread uses each.
#ifndef VELMAR_OUTPUTS_PENDING_FILE_H_
#define VELMAR_OUTPUTS_PENDING_FILE_H_

#include <string>

namespace velmar::outputs {

class PendingFile {
 public:
  // Registers a temporary name for `finalPath` (temporaryNameFor); creates
  // nothing.
  explicit PendingFile(std::string finalPath);
  // Registers `temporaryPath` for `finalPath`: for a file that a library
  // names after another one (GDAL writes an ENVI header beside its data).
  PendingFile(std::string finalPath, std::string temporaryPath);
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // The temporary name to write under.
  const std::string& path() const { return temporaryPath_; }
  // Renames the file to its final name; throws OutputError.
  void publish();

 private:
  void unregister();

  std::string finalPath_;
  std::string temporaryPath_;
  int slot_ = -1;  // the signal handlers' slot, or -1
  bool published_ = false;
};

// A temporary name beside `finalPath`: hidden, with the process id and a
// count of the names this process made, keeping the final extension
// (".out.partial-123-4.img" for "out.img"), so that two files pending for
// one final name in one process never share a temporary.
std::string temporaryNameFor(const std::string& finalPath);

}  // namespace velmar::outputs

#endif  // VELMAR_OUTPUTS_PENDING_FILE_H_
