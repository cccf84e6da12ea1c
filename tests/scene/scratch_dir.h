// A temporary folder for a test program's files, removed when the program
// ends.
#ifndef VELMAR_TESTS_SCENE_SCRATCH_DIR_H_
#define VELMAR_TESTS_SCENE_SCRATCH_DIR_H_

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace velmar::scene::testing {

class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/velmar_scene_test.XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// `name` inside the program's scratch folder.
inline std::string scratchPath(const std::string& name) {
  static const ScratchDir dir;
  return dir.path() + "/" + name;
}

}  // namespace velmar::scene::testing

#endif  // VELMAR_TESTS_SCENE_SCRATCH_DIR_H_
