// A stand-in for a full disk: the largest file this process (and the
// programs it starts) may write, with the signal that exceeding it raises
// ignored so that the write fails with EFBIG instead.  Holds both for its
// lifetime.
#ifndef VELMAR_TESTS_SUPPORT_FILE_SIZE_LIMIT_H_
#define VELMAR_TESTS_SUPPORT_FILE_SIZE_LIMIT_H_

#include <sys/resource.h>

#include <csignal>

namespace velmar::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &previous_);
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = SIG_DFL;
};

}  // namespace velmar::testing

#endif  // VELMAR_TESTS_SUPPORT_FILE_SIZE_LIMIT_H_
