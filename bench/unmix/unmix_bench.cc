// Throughput of posfit and sumfit, on the cores and through the loaded
// modules, side by side with a SciPy baseline on the same problems (run as
// a child process when python3 with SciPy is available).  Prints tables.
//
//   unmix_bench [--pixels N] [--python PATH] [--only posfit|sumfit] [--repeat N]
//
// --repeat N measures each figure N times, the sides in turn, and keeps
// each side's best (the OpenBLAS-2 rows excepted): on a shared machine a
// slow spell then hits one round, not one side.
#include <tbb/global_control.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "npy.h"
#include "unmix/lapack.h"
#include "unmix/posfit.h"
#include "unmix/sumfit.h"
#include "velmar/host/host_arrays.h"
#include "velmar/host/module_loader.h"

namespace {

using velmar::host::ArrayPtr;
using velmar::host::makeArray;
using Clock = std::chrono::steady_clock;

// Wall seconds from `start` to now on the steady clock, which does not jump when the system clock
// is set.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `once` (which does `unitsPerRun` units of work) in kWindows windows
// of at least `minimumSeconds` / kWindows each; returns the units per second
// of the fastest window, the one least disturbed by the rest of the machine.
double rate(const std::function<void()>& once, double unitsPerRun, double minimumSeconds) {
  // Each window lasts at least minimumSeconds / kWindows: with 1.0 that is 0.2 s a window and at
  // least 1 s overall, plus the warm-up.
  constexpr int kWindows = 5;
  // The warm-up call is timed in no window, so costs of the first call do not lower any rate.
  once();  // warm-up
  double best = 0.0;
  for (int window = 0; window < kWindows; ++window) {
    long runs = 0;
    const Clock::time_point start = Clock::now();
    // do/while, so a call slower than the window still counts as one run.
    do {
      once();
      ++runs;
    } while (secondsSince(start) < minimumSeconds / kWindows);
    // The elapsed time is read again here, so the last loop check is included. For example, 40
    // runs of 100000 pixels in 0.21 s give about 19 million pixels per second. Since best starts
    // at 0, the fastest window wins.
    best = std::max(best, runs * unitsPerRun / secondsSince(start));
  }
  return best;
}

// `count` independent values drawn from [low, high).
std::vector<double> uniform(std::mt19937_64& rng, size_t count, double low, double high) {
  std::uniform_real_distribution<double> value(low, high);
  std::vector<double> values(count);
  for (double& v : values) v = value(rng);
  return values;
}

// A synthetic scene: L*p endmembers in (0, 1), N pixels mixing them with
// abundances that are partly negative before normalisation (so removals
// happen), plus noise.
struct Scene {
  size_t L, p, N;
  std::vector<double> E, B;
};

Scene makeScene(size_t L, size_t p, size_t N, unsigned seed) {
  std::mt19937_64 rng(seed);
  // E is stored column-major as L by p, with element (r, i) at r + i * L and values from [0.05,
  // 1.0). B holds one column of L bands per pixel and is filled below.
  Scene scene{L, p, N, uniform(rng, L * p, 0.05, 1.0), std::vector<double>(L * N)};
  std::normal_distribution<double> noise(0.0, 0.01);
  std::uniform_real_distribution<double> share(-0.3, 1.0);
  std::vector<double> abundance(p);
  for (size_t j = 0; j < N; ++j) {
    double total = 0.0;
    // Shares come from [-0.3, 1.0), so some are negative. Dividing by their total below makes each
    // pixel's abundances sum to one while those stay negative.
    for (double& a : abundance) total += (a = share(rng));
    for (size_t r = 0; r < L; ++r) {
      // Each band starts from Gaussian noise with standard deviation 0.01 and then adds the
      // mixture.
      double value = noise(rng);
      for (size_t i = 0; i < p; ++i) value += scene.E[r + i * L] * abundance[i] / total;
      scene.B[r + j * L] = value;
    }
  }
  return scene;
}

// Normal-equation problems A = E'E, b = E'y of order n.
struct PosfitProblems {
  size_t n, count;
  std::vector<double> A, b;  // count blocks of n*n and n
};

PosfitProblems makePosfitProblems(size_t n, size_t count, unsigned seed) {
  // Three times as many rows as unknowns, so each E is a tall matrix and A = E'E is its n by n
  // Gram matrix.
  const size_t rows = 3 * n;
  std::mt19937_64 rng(seed);
  PosfitProblems problems{n, count, {}, {}};
  for (size_t c = 0; c < count; ++c) {
    const std::vector<double> E = uniform(rng, rows * n, 0.0, 1.0);
    const std::vector<double> y = uniform(rng, rows, -0.5, 1.5);
    // A is appended column by column (j outer, i inner), so block c holds A(i, j) at c * n * n + i
    // + j * n. b is appended as c * n + i.
    for (size_t j = 0; j < n; ++j) {
      for (size_t i = 0; i < n; ++i) {
        double sum = 0.0;
        // E is column-major with `rows` rows, so E[r + i * rows] is row r of column i.
        for (size_t r = 0; r < rows; ++r) sum += E[r + i * rows] * E[r + j * rows];
        problems.A.push_back(sum);
      }
    }
    for (size_t i = 0; i < n; ++i) {
      double sum = 0.0;
      for (size_t r = 0; r < rows; ++r) sum += E[r + i * rows] * y[r];
      problems.b.push_back(sum);
    }
  }
  return problems;
}

// Runs the SciPy baseline script on a problem file; returns its rate or NaN.
double scipyRate(const std::string& python, const std::string& script, const std::string& mode,
                 const std::vector<std::string>& files) {
  std::string command = python + " " + script + " " + mode;
  for (const std::string& file : files) command += " " + file;
  // Stderr is discarded. Only the first number the script prints on stdout is read as the rate.
  command += " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  double value = NAN;
  // NaN is returned when popen fails or the output does not start with a number.
  if (!pipe || std::fscanf(pipe.get(), "%lf", &value) != 1) return NAN;
  return value;
}

std::string ratio(double numerator, double denominator) {
  // Gives "-" when either side is NaN or infinite. Otherwise one decimal, e.g. 250000 over 50000
  // gives "5.0x".
  if (!std::isfinite(numerator) || !std::isfinite(denominator)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1fx", numerator / denominator);
  return text;
}

void benchPosfit(const std::string& python, const std::string& script,
                 const std::filesystem::path& work, int repeat) {
  auto module = velmar::host::Module::load(std::string(VELMAR_MODULE_DIR) + "/posfit.so");
  std::printf("posfit: calls per second (one problem per call, 64 problems cycled)\n");
  std::printf("%4s %14s %14s %14s %12s %12s\n", "n", "core", "module", "scipy nnls", "core/scipy",
              "module/scipy");
  // Each order gets 64 problems, seeded with n, so a run sees the same problems every time.
  for (size_t n : {5, 10, 20}) {
    const size_t count = 64;
    const PosfitProblems problems = makePosfitProblems(n, count, static_cast<unsigned>(n));
    std::vector<double> x(n);
    size_t next = 0;
    // `next` is shared with solveThroughModule. Both take it modulo count, so both sides cycle
    // through the same 64 problems.
    const auto solveOnCore = [&] {
      const size_t c = next++ % count;
      velmar::unmix::posfitMain(&problems.A[c * n * n], &problems.b[c * n], &problems.b[c * n],
                                1e-10, static_cast<int>(n), 4 * n, x.data());
    };
    // Input arrays are built once, outside the timed lambdas. `arguments` holds pointers into
    // them, so `inputs` must outlive every module call.
    std::vector<std::vector<ArrayPtr>> inputs(count);
    for (size_t c = 0; c < count; ++c) {
      inputs[c].push_back(makeArray<double>(
          {n, n}, std::vector<double>(&problems.A[c * n * n], &problems.A[(c + 1) * n * n])));
      inputs[c].push_back(makeArray<double>(
          {n, 1}, std::vector<double>(&problems.b[c * n], &problems.b[(c + 1) * n])));
      inputs[c].push_back(velmar::host::makeScalar(1e-10));
    }
    std::vector<std::vector<const qaArray*>> arguments;
    for (const std::vector<ArrayPtr>& problem : inputs) {
      arguments.push_back(velmar::host::pointers(problem));
    }
    std::vector<ArrayPtr> results;  // reused, as a caller making many calls would
    const auto solveThroughModule = [&] {
      module->callInto(1, arguments[next++ % count], results);
    };
    const std::string aFile = (work / ("posfit_A_" + std::to_string(n) + ".npy")).string();
    const std::string bFile = (work / ("posfit_b_" + std::to_string(n) + ".npy")).string();
    // The SciPy side reads the same problems: A as n by n by count, and b as n by count, in the
    // order they were appended.
    velmar::npy::writeNpy(aFile, makeArray<double>({n, n, count}, problems.A).get());
    velmar::npy::writeNpy(bFile, makeArray<double>({n, count}, problems.b).get());
    double core = 0.0, loaded = 0.0, scipy = 0.0;
    // Each round measures the three sides in turn and keeps each side's best rate.
    for (int round = 0; round < repeat; ++round) {
      core = std::max(core, rate(solveOnCore, 1, 0.5));
      loaded = std::max(loaded, rate(solveThroughModule, 1, 0.5));
      scipy = std::max(scipy, scipyRate(python, script, "posfit", {aFile, bFile}));
    }
    std::printf("%4zu %14.0f %14.0f %14.0f %12s %12s\n", n, core, loaded, scipy,
                ratio(core, scipy).c_str(), ratio(loaded, scipy).c_str());
  }
}

// Pixels per second of the core loop with `workers` TBB threads and
// OpenBLAS left at `blasThreads` inside the loop (0: sumfitMain, which
// forces one thread there).
double sumfitCoreRate(const Scene& scene, size_t pixels, int workers, int blasThreads) {
  // The TBB limit holds only while `limit` exists, so it is lifted when this function returns.
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, workers);
  std::vector<double> result(scene.p * pixels);
  const velmar::unmix::PixelDims pixelDims = {scene.L, pixels};
  const velmar::unmix::EndmemberDims endmemberDims = {scene.L, scene.p};
  // A value of 0 selects sumfitMain. Any other value runs fclsAllPixels with OpenBLAS set to that
  // thread count.
  if (blasThreads == 0) {
    return rate(
        [&] {
          velmar::unmix::sumfitMain(pixelDims, endmemberDims, scene.E.data(), scene.B.data(),
                                    result.data());
        },
        static_cast<double>(pixels), 1.0);
  }
  // The previous OpenBLAS thread count is restored after the measurement, so later measurements
  // start from it.
  const int previous = openblas_get_num_threads();
  openblas_set_num_threads(blasThreads);
  const double value = rate(
      [&] {
        velmar::unmix::fclsAllPixels(pixelDims, endmemberDims, scene.E.data(), scene.B.data(),
                                     result.data());
      },
      static_cast<double>(pixels), 1.0);
  openblas_set_num_threads(previous);
  return value;
}

void benchSumfit(const std::string& python, const std::string& script,
                 const std::filesystem::path& work, size_t pixels, int repeat) {
  auto module = velmar::host::Module::load(std::string(VELMAR_MODULE_DIR) + "/sumfit.so");
  const size_t L = 200;
  // The OpenBLAS-2 rows run on at most 2000 pixels.
  const size_t contendedPixels = std::min<size_t>(pixels, 2000);
  std::printf("\nsumfit: pixels per second, %zu bands (OpenBLAS-2 rows on the first %zu pixels)\n",
              L, contendedPixels);
  std::printf("%3s %-44s %12s %10s\n", "p", "configuration", "pixels/s", "vs scipy");
  for (size_t p : {5, 10}) {
    const Scene scene = makeScene(L, p, pixels, static_cast<unsigned>(p));
    const std::string eFile = (work / ("sumfit_E_" + std::to_string(p) + ".npy")).string();
    const std::string bFile = (work / ("sumfit_B_" + std::to_string(p) + ".npy")).string();
    // SciPy gets at most 5000 pixels. Its figure is a per-pixel rate, so it is still compared with
    // rates over all pixels.
    const size_t scipyPixels = std::min<size_t>(pixels, 5000);
    velmar::npy::writeNpy(eFile, makeArray<double>({L, p}, scene.E).get());
    velmar::npy::writeNpy(
        bFile,
        makeArray<double>({L, scipyPixels},
                          std::vector<double>(scene.B.begin(), scene.B.begin() + L * scipyPixels))
            .get());
    std::vector<ArrayPtr> inputs;
    inputs.push_back(makeArray<double>({L, p}, scene.E));
    inputs.push_back(makeArray<double>({L, pixels}, scene.B));
    struct Row {
      const char* label;
      double value;
    };
    const auto moduleRate = [&](int workers) {
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, workers);
      // The pointer list is rebuilt inside each timed call, so its cost is part of the module
      // rate. The returned results are dropped.
      return rate([&] { module->call(1, velmar::host::pointers(inputs)); },
                  static_cast<double>(pixels), 1.0);
    };
    double scipy = 0.0, one = 0.0, two = 0.0, loadedOne = 0.0, loaded = 0.0;
    for (int round = 0; round < repeat; ++round) {
      scipy = std::max(scipy, scipyRate(python, script, "sumfit", {eFile, bFile}));
      one = std::max(one, sumfitCoreRate(scene, pixels, 1, 0));
      two = std::max(two, sumfitCoreRate(scene, pixels, 2, 0));
      loadedOne = std::max(loadedOne, moduleRate(1));
      loaded = std::max(loaded, moduleRate(2));
    }
    // Both OpenBLAS-2 rows are measured once, here, outside the repeat loop.
    const Row rows[] = {
        {"core, 1 worker, OpenBLAS 1 thread in loop", one},
        {"core, 2 workers, OpenBLAS 1 thread in loop", two},
        {"module via loader, 1 worker", loadedOne},
        {"module via loader, 2 workers", loaded},
        {"core, 1 worker, OpenBLAS left at 2 threads",
         sumfitCoreRate(scene, contendedPixels, 1, 2)},
        {"core, 2 workers, OpenBLAS left at 2 threads",
         sumfitCoreRate(scene, contendedPixels, 2, 2)},
        {"scipy nnls per pixel + sum-to-one row (w=1e3)", scipy},
    };
    for (const Row& row : rows) {
      std::printf("%3zu %-44s %12.0f %10s\n", p, row.label, row.value,
                  ratio(row.value, scipy).c_str());
    }
    std::printf("%3zu %-44s %12s\n", p, "2-worker speed-up (core)", ratio(two, one).c_str());
    std::printf("%3zu %-44s %12s\n", p, "2-worker speed-up (module)",
                ratio(loaded, loadedOne).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t pixels = 100000;
  std::string python = "/usr/bin/python3";
  std::string only;
  int repeat = 1;
  // Options are read in pairs. An unknown option is skipped along with the word after it, and a
  // last word with no value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--pixels")
      pixels = std::strtoul(argv[i + 1], nullptr, 10);
    else if (option == "--python")
      python = argv[i + 1];
    else if (option == "--only")
      only = argv[i + 1];
    else if (option == "--repeat")
      repeat = std::max(1, std::atoi(argv[i + 1]));
  }
  // UNMIX_SCIPY_BASELINE names the script that scipyRate runs.
  const std::string script = UNMIX_SCIPY_BASELINE;
  const std::filesystem::path work =
      std::filesystem::temp_directory_path() / ("unmix_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(work);
  // Any --only value other than "sumfit" runs posfit, and any value other than "posfit" runs
  // sumfit, so an unknown value runs both.
  if (only != "sumfit") benchPosfit(python, script, work, repeat);
  if (only != "posfit") benchSumfit(python, script, work, pixels, repeat);
  std::filesystem::remove_all(work);
  return 0;
}
