// Wall time of the NGmeet driver on a synthetic cube, single and double
// precision, on 1 and 2 threads, with the share of each phase (other: set-up
// of the search windows) and the arithmetic rate of the group estimation
// beside a dgemm peak of this run, and the peak resident memory.
//
//   cubeclean_bench [--cube MxNxB] [--precision single|double|both] [--threads 1,2]
//                   [--repeat N]
//
// With --repeat, each configuration runs N times and the fastest run is
// reported (this shared machine's neighbours slow single runs at random).
//
// Defaults: a 128 x 128 x 64 cube, both precisions, 1 and 2 threads; patch 5,
// search radius 10, grid step 4, 4 iterations, rank 3, group size 70.
#include <sys/resource.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cubeclean/block_matching.h"
#include "cubeclean/ngmeet.h"
#include "cubeclean/openblas.h"
#include "cubeclean/wnnm.h"
#include "synthetic_scene.h"

namespace {

constexpr int kPatch = 5, kRadius = 10, kStep = 4, kIterations = 4, kRank = 3, kGroup = 70;
constexpr double kSigma = 0.04, kWeight = 1, kScale = 1;

struct Options {
  int dims[3] = {128, 128, 64};
  std::vector<std::string> precisions = {"double", "single"};
  std::vector<int> threads = {1, 2};
  int repeat = 1;  // runs per configuration; the fastest is reported
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--cube" &&
        std::sscanf(value.c_str(), "%dx%dx%d", &options.dims[0], &options.dims[1],
                    &options.dims[2]) == 3) {
      continue;
    }
    if (flag == "--precision" && (value == "single" || value == "double" || value == "both")) {
      options.precisions = value == "both" ? std::vector<std::string>{"double", "single"}
                                           : std::vector<std::string>{value};
      continue;
    }
    if (flag == "--repeat" && std::atoi(value.c_str()) > 0) {
      options.repeat = std::atoi(value.c_str());
      continue;
    }
    if (flag == "--threads") {
      options.threads.clear();
      for (const char* p = value.c_str(); *p != '\0';) {
        char* end = nullptr;
        options.threads.push_back(static_cast<int>(std::strtol(p, &end, 10)));
        p = *end == ',' ? end + 1 : end;
      }
      continue;
    }
    std::fprintf(stderr, "usage: %s [--cube MxNxB] [--precision single|double|both] "
                 "[--threads 1,2] [--repeat N]\n", argv[0]);
    std::exit(2);
  }
  return options;
}

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Nominal flop count of the group estimation of a call: per group, the
// economy SVD of an m×n matrix (Golub and Van Loan's R-SVD count for Σ, U₁
// and V, 6·mx·mn² + 11·mn³) and the rank-mn product 2·m·n·mn (an upper bound).
double groupFlops(const int* dims) {
  const int mp = dims[0] - kPatch + 1, np = dims[1] - kPatch + 1;
  const double keys = static_cast<double>(cubeclean::keyGridLength(mp, kStep)) *
                      cubeclean::keyGridLength(np, kStep);
  double flops = 0;
  int groupSize = 0;
  for (const cubeclean::NgMeetPass& pass : cubeclean::ngMeetSchedule(kIterations, kRank, kGroup)) {
    if (pass.blockMatching) groupSize = pass.groupSize;
    const double m = kPatch * kPatch * pass.rank, n = groupSize;
    const double large = std::max(m, n), small = std::min(m, n);
    flops += keys * (6 * large * small * small + 11 * small * small * small + 2 * m * n * small);
  }
  return flops;
}

double dgemmRate(int threads) {
  const int64_t n = 1500;
  std::vector<double> a(n * n, 1.0), b(n * n, 0.5), c(n * n);
  cubeclean::BlasThreadLimit limit(threads);
  double best = 1e30;
  for (int run = 0; run < 3; ++run) {
    const auto start = std::chrono::steady_clock::now();
    cubeclean::gemm<double>('N', 'N', n, n, n, 1.0, a.data(), n, b.data(), n, 0.0, c.data(), n);
    best = std::min(best, seconds(start));
  }
  return 2.0 * n * n * n / best / 1e9;
}

// Independent WNNM estimates of one 375 x 50 group (the last iteration's
// shape) per task, on `threads` threads: nothing shared but the machine, so
// the 1-to-2-thread ratio is the ceiling for the group estimation's.
double independentGroupRate(int threads) {
  tbb::global_control control(tbb::global_control::max_allowed_parallelism, threads);
  cubeclean::BlasThreadLimit blas(1);
  const int shape[2] = {375, 50};
  const size_t values = static_cast<size_t>(shape[0]) * shape[1];
  std::vector<double> group(values);
  for (size_t i = 0; i < values; ++i) group[i] = std::sin(0.37 * i) + 0.01 * (i % 13);
  const int tasks = 2000;
  const auto start = std::chrono::steady_clock::now();
  tbb::parallel_for(0, tasks, [&](int) {
    const cubeclean::BlasBufferLease buffer;  // as the driver's tasks do
    std::vector<double> copy = group, lowRank(values);
    cubeclean::wnnmDouble(copy.data(), 1.0, 0.04, shape, lowRank.data());
  });
  return tasks / seconds(start);
}

struct Run {
  std::string precision;
  int threads;
  double wall;
  cubeclean::NgMeetPhaseTimes phases;
};

template <class T>
Run denoise(const std::vector<double>& noisy, const int* dims, int threads, const char* name) {
  tbb::global_control control(tbb::global_control::max_allowed_parallelism, threads);
  cubeclean::BlasThreadLimit blas(threads);  // the spectral steps run on the calling thread
  const std::vector<T> input(noisy.begin(), noisy.end());
  std::vector<T> estimate = input;
  Run run{name, threads, 0, {}};
  const auto start = std::chrono::steady_clock::now();
  const cubeclean::NgMeetPlan plan(
      {kPatch, kRadius, kStep, kIterations, kRank, kGroup, kSigma, kWeight, kScale}, dims);
  cubeclean::ngMeetDenoise<T>(input.data(), plan, estimate.data(), &run.phases);
  run.wall = seconds(start);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const int* dims = options.dims;
  const velmar::examples::SyntheticScene scene =
      velmar::examples::makeSyntheticScene(dims[0], dims[1], dims[2]);
  const std::vector<double> noisy = velmar::examples::withGaussianNoise(scene.cube, kSigma, 1);

  std::printf("NGmeet on a %d x %d x %d synthetic cube: patch %d, search radius %d, grid step %d, "
              "%d iterations, rank %d, group size %d\n\n",
              dims[0], dims[1], dims[2], kPatch, kRadius, kStep, kIterations, kRank, kGroup);
  std::printf("%-9s %7s %9s %9s %9s %9s %11s %12s %8s %8s %13s\n", "precision", "threads",
              "wall s", "spectral", "patches", "matching", "estimation", "aggregation", "rebuild",
              "other", "group GFLOP/s");
  const double flops = groupFlops(dims);
  std::vector<Run> runs;
  for (const std::string& precision : options.precisions) {
    for (int threads : options.threads) {
      Run run;
      for (int attempt = 0; attempt < options.repeat; ++attempt) {
        const Run next = precision == "double"
                             ? denoise<double>(noisy, dims, threads, "double")
                             : denoise<float>(noisy, dims, threads, "single");
        if (attempt == 0 || next.wall < run.wall) run = next;
      }
      const cubeclean::NgMeetPhaseTimes& p = run.phases;
      auto share = [&](double t) { return 100 * t / run.wall; };
      const double other = run.wall - p.spectral - p.patchExtraction - p.blockMatching -
                           p.groupEstimation - p.aggregation - p.reconstruction;
      std::printf("%-9s %7d %9.2f %8.1f%% %8.1f%% %8.1f%% %10.1f%% %11.1f%% %7.1f%% %7.1f%% %13.2f\n",
                  run.precision.c_str(), run.threads, run.wall, share(p.spectral),
                  share(p.patchExtraction), share(p.blockMatching), share(p.groupEstimation),
                  share(p.aggregation), share(p.reconstruction), share(other),
                  flops / p.groupEstimation / 1e9);
      std::fflush(stdout);
      runs.push_back(run);
    }
  }

  std::printf("\n");
  for (const std::string& precision : options.precisions) {
    const Run* one = nullptr;
    const Run* two = nullptr;
    for (const Run& run : runs) {
      if (run.precision == precision && run.threads == 1) one = &run;
      if (run.precision == precision && run.threads == 2) two = &run;
    }
    if (one != nullptr && two != nullptr) {
      const cubeclean::NgMeetPhaseTimes& a = one->phases;
      const cubeclean::NgMeetPhaseTimes& b = two->phases;
      std::printf("speed-up from 1 to 2 threads, %s: %.2fx (spectral %.2fx, patches %.2fx, "
                  "matching %.2fx, estimation %.2fx, aggregation %.2fx, rebuild %.2fx)\n",
                  precision.c_str(), one->wall / two->wall, a.spectral / b.spectral,
                  a.patchExtraction / b.patchExtraction, a.blockMatching / b.blockMatching,
                  a.groupEstimation / b.groupEstimation, a.aggregation / b.aggregation,
                  a.reconstruction / b.reconstruction);
    }
  }
  std::printf("dgemm 1500 x 1500 peak in this run: %.1f GFLOP/s on 1 thread, %.1f on 2\n",
              dgemmRate(1), dgemmRate(2));
  const double oneThread = independentGroupRate(1);
  const double twoThreads = independentGroupRate(2);
  std::printf("independent 375 x 50 group estimates: %.0f/s on 1 thread, %.0f/s on 2 (%.2fx, "
              "the ceiling of the estimation's speed-up here)\n",
              oneThread, twoThreads, twoThreads / oneThread);
  std::printf("group GFLOP/s counts per group the SVD (6 mx mn^2 + 11 mn^3) and the product "
              "at full rank (2 m n mn)\n");
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory: %.0f MB\n", usage.ru_maxrss / 1024.0);
  return 0;
}
