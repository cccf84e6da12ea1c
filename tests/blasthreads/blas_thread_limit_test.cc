// The counted OpenBLAS thread-count guard: overlapping limits neither race
// nor leave the count changed, and the host's thread limit reaches it.
#include "blasthreads/blas_thread_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "velmar/host/threads.h"

namespace {

using velmar::blas::BlasThreadLimit;
using velmar::blas::HostBlasThreadLimit;

class BlasThreadLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = openblas_get_num_threads();
    openblas_set_num_threads(kFound);
  }
  void TearDown() override { openblas_set_num_threads(previous_); }

  static constexpr int kFound = 4;
  int previous_ = 0;
};

// Limits opened and closed in the order of two overlapping calls: each step
// is (limit index, open or close), followed by the count expected after it.
struct Step {
  int limit;
  bool open;
  int expected;
};

struct Sequence {
  const char* name;
  std::vector<int> counts;  // the count each limit requests
  std::vector<Step> steps;
};

const Sequence kSequences[] = {
    {"FirstEndsBeforeSecond", {1, 1}, {{0, true, 1}, {1, true, 1}, {0, false, 1}, {1, false, 4}}},
    {"NestedHigherInsideLower", {1, 2}, {{0, true, 1}, {1, true, 1}, {0, false, 2}, {1, false, 4}}},
    {"LowerJoinsLater", {3, 1}, {{0, true, 3}, {1, true, 1}, {1, false, 3}, {0, false, 4}}},
    {"NeverAboveTheCountFound", {8}, {{0, true, 4}, {0, false, 4}}},
    {"ZeroRequestsNothing", {0, 2}, {{0, true, 4}, {1, true, 2}, {1, false, 4}, {0, false, 4}}},
};

TEST_F(BlasThreadLimitTest, OverlappingLimits) {
  for (const Sequence& sequence : kSequences) {
    SCOPED_TRACE(sequence.name);
    std::vector<std::optional<BlasThreadLimit>> limits(sequence.counts.size());
    for (const Step& step : sequence.steps) {
      if (step.open) {
        limits[step.limit].emplace(sequence.counts[step.limit]);
      } else {
        limits[step.limit].reset();
      }
      EXPECT_EQ(openblas_get_num_threads(), step.expected);
    }
  }
}

// Threads taking limits at once, as overlapping module calls do: the count
// is 1 whenever one is held and is restored when all are gone.
TEST_F(BlasThreadLimitTest, ConcurrentLimitsRestoreTheCount) {
  std::vector<std::thread> threads;
  std::atomic<bool> sawOther{false};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        const BlasThreadLimit limit(1);
        if (openblas_get_num_threads() != 1) sawOther = true;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(sawOther);
  EXPECT_EQ(openblas_get_num_threads(), kFound);
}

TEST_F(BlasThreadLimitTest, HostLimitReachesTheCount) {
  velmar::host::setThreadLimit(2);
  {
    const HostBlasThreadLimit limit;
    EXPECT_EQ(openblas_get_num_threads(), 2);
  }
  velmar::host::setThreadLimit(0);
  {
    const HostBlasThreadLimit limit;
    EXPECT_EQ(openblas_get_num_threads(), kFound);
  }
  EXPECT_EQ(openblas_get_num_threads(), kFound);
  EXPECT_THROW(velmar::host::setThreadLimit(-1), std::invalid_argument);
}

}  // namespace
