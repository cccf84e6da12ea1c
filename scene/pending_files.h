// Temporary output files that must not outlive a failed or interrupted run.
// A PendingFile removes its file when destroyed unless it was renamed to its
// final name; SIGINT, SIGTERM and SIGHUP remove every pending file before
// the process ends.  (A SIGKILL leaves the temporary name, which never looks
// like a finished output.)  Create and destroy them from one thread.
#ifndef VELMAR_SCENE_PENDING_FILES_H_
#define VELMAR_SCENE_PENDING_FILES_H_

#include <string>

namespace velmar::scene {

class PendingFile {
 public:
  explicit PendingFile(std::string temporaryPath);
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  const std::string& path() const { return path_; }
  // Renames the file to `finalPath`; throws SceneError ("writeFailed").
  void publish(const std::string& finalPath);

 private:
  std::string path_;
  int slot_;
  bool published_ = false;
};

// A temporary name beside `finalPath`: hidden, with the process id, keeping
// the final extension (".out.partial-123.img" for "out.img").
std::string temporaryNameFor(const std::string& finalPath);

}  // namespace velmar::scene

#endif  // VELMAR_SCENE_PENDING_FILES_H_
