/*
 * Reports how far a counted piece of work has got to a FILE. advance accumulates the count and
 * redraws only when 0.2 s (bar) or 5 s (lines) have passed since the last report, while finish
 * forces a final report. Rate and time left come from the average rate since construction.
 */
#include "scene/progress.h"

#include <unistd.h>

#include <algorithm>

namespace velmar::scene {

namespace {

constexpr double kBarInterval = 0.2;   // seconds between redraws of the bar
constexpr double kLineInterval = 5.0;  // seconds between plain lines
constexpr int kBarWidth = 30;

std::string clock(double seconds) {
  // Rounds to the nearest second before formatting h:mm:ss; for example, 3725.4 s prints as
  // 1:02:05.
  const long long s = static_cast<long long>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  return text;
}

}  // namespace

ProgressStyle progressStyleFor(bool quiet) {
  if (quiet) return ProgressStyle::kQuiet;
  return isatty(STDERR_FILENO) ? ProgressStyle::kBar : ProgressStyle::kLines;
}

Progress::Progress(std::string unit, long long total, ProgressStyle style, FILE* out)
    : unit_(std::move(unit)), total_(std::max(total, 1LL)), style_(style), out_(out),
      start_(std::chrono::steady_clock::now()), lastReport_(start_) {}

void Progress::advance(long long count) {
  // done never passes total, even when advance overcounts.
  done_ = std::min(total_, done_ + count);
  const auto now = std::chrono::steady_clock::now();
  const double since = std::chrono::duration<double>(now - lastReport_).count();
  if (since >= (style_ == ProgressStyle::kBar ? kBarInterval : kLineInterval)) report(false);
}

void Progress::finish() { report(true); }

void Progress::report(bool final) {
  if (style_ == ProgressStyle::kQuiet) return;
  lastReport_ = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double>(lastReport_ - start_).count();
  const double rate = elapsed > 0 ? done_ / elapsed : 0;
  // Shows "?" until some work has been counted.
  const std::string left = rate > 0 ? clock((total_ - done_) / rate) : "?";
  if (style_ == ProgressStyle::kBar) {
    // For example, 45 of 100 done fills 30 * 45 / 100 = 13 of the 30 cells.
    const int filled = static_cast<int>(kBarWidth * done_ / total_);
    // The leading carriage return redraws the bar over itself on the same line.
    std::fprintf(out_, "\r[%s%s] %lld/%lld %s, %.1f %s/s, %s left ",
                 std::string(filled, '#').c_str(), std::string(kBarWidth - filled, '.').c_str(),
                 done_, total_, unit_.c_str(), rate, unit_.c_str(), left.c_str());
    if (final) std::fputc('\n', out_);
  } else {
    std::fprintf(out_, "%lld/%lld %s, %.1f %s/s, %s %s\n", done_, total_, unit_.c_str(), rate,
                 unit_.c_str(), final ? clock(elapsed).c_str() : left.c_str(),
                 final ? "taken" : "left");
  }
  // Flushes so each report appears at once on a buffered stream.
  std::fflush(out_);
}

}  // namespace velmar::scene
