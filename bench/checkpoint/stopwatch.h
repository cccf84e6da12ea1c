// Wall-clock and CPU time of one measured region, for the checkpoint read
// benchmark's child processes.  On a machine other processes load, the
// wall-clock time also counts the time the region waited for a processor;
// the CPU time (this process's, user and system) does not.  Not
// thread-safe; one region at a time.
#ifndef BENCH_CHECKPOINT_STOPWATCH_H_
#define BENCH_CHECKPOINT_STOPWATCH_H_

#include <time.h>

#include <chrono>
#include <cstdio>

class Stopwatch {
 public:
  Stopwatch() : wallStart_(std::chrono::steady_clock::now()), cpuStart_(cpuSeconds()) {}

  // Prints "WALL_SECONDS CPU_SECONDS" since construction, the line the
  // benchmark reads from its children.
  void print() const {
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wallStart_;
    std::printf("%.6f %.6f\n", wall.count(), cpuSeconds() - cpuStart_);
  }

 private:
  static double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
  }

  std::chrono::steady_clock::time_point wallStart_;
  double cpuStart_;
};

#endif  // BENCH_CHECKPOINT_STOPWATCH_H_
