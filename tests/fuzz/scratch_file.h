// Per-process scratch files for fuzz targets whose code under test reads
// files by path.
#ifndef VELMAR_TESTS_FUZZ_SCRATCH_FILE_H_
#define VELMAR_TESTS_FUZZ_SCRATCH_FILE_H_

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// A folder of this process's own under the temporary folder.
inline const std::string& scratchFolder() {
  static const std::string folder = [] {
    const char* base = std::getenv("TMPDIR");
    std::string path = std::string(base != nullptr ? base : "/tmp") + "/velmar-fuzz-" +
                       std::to_string(getpid());
    mkdir(path.c_str(), 0700);
    return path;
  }();
  return folder;
}

inline void writeScratchFile(const std::string& path, const std::string& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

#endif  // VELMAR_TESTS_FUZZ_SCRATCH_FILE_H_
