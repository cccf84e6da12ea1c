// Progress of a long run on stderr: a bar redrawn in place when stderr is a
// terminal (done/total, rate, time left), a plain line every few seconds
// otherwise, or nothing.  Owned and advanced by the thread that runs the
// work.
#ifndef VELMAR_SCENE_PROGRESS_H_
#define VELMAR_SCENE_PROGRESS_H_

#include <chrono>
#include <cstdio>
#include <string>

namespace velmar::scene {

enum class ProgressStyle { kBar, kLines, kQuiet };

// kQuiet when `quiet`, else kBar on a terminal and kLines otherwise.
ProgressStyle progressStyleFor(bool quiet);

class Progress {
 public:
  // `unit` names what is counted ("tiles", "lines").
  Progress(std::string unit, long long total, ProgressStyle style, FILE* out = stderr);
  void advance(long long count);
  // Ends the bar's line (or prints the last plain line).
  void finish();

 private:
  void report(bool final);

  std::string unit_;
  long long total_;
  long long done_ = 0;
  ProgressStyle style_;
  FILE* out_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastReport_;
};

}  // namespace velmar::scene

#endif  // VELMAR_SCENE_PROGRESS_H_
