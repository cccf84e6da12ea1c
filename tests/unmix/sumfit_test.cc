// sumfit: per-pixel fully constrained abundances against known answers and
// against exhaustive enumeration of endmember subsets and the simplex
// optimality conditions at pixel scales from 1e-300 to 1e300, on the core
// and through the module; NaN and Inf pixels; determinism across
// worker-thread counts; the demo scene and the real scenes when the shared
// fixtures are present.
#include "unmix/sumfit.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <utility>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "npy.h"
#include "synthetic_scene.h"
#include "unmix/lapack.h"
#include "unmix_test_support.h"

namespace {

using unmix_test::Path;
using velmar::host::ArrayPtr;

struct Scene {
  size_t L, p;
  std::vector<double> E;  // L*p
  size_t bands, N;
  std::vector<double> B;  // bands*N
};

// The p*N abundances of `scene` on the chosen path.
std::vector<double> unmix(Path path, const Scene& scene) {
  if (path == Path::kCore) {
    std::vector<double> result(scene.p * scene.N, 0.0);
    velmar::unmix::sumfitMain({scene.bands, scene.N}, {scene.L, scene.p}, scene.E.data(),
                              scene.B.data(), result.data());
    return result;
  }
  static const auto module = unmix_test::loadModule("sumfit");
  std::vector<ArrayPtr> inputs;
  inputs.push_back(velmar::host::makeArray<double>({scene.L, scene.p}, scene.E));
  inputs.push_back(velmar::host::makeArray<double>({scene.bands, scene.N}, scene.B));
  auto results = module->call(1, velmar::host::pointers(inputs));
  EXPECT_EQ(velmar::host::dimensions(results[0].get()), (std::vector<size_t>{scene.p, scene.N}));
  return velmar::host::elements<double>(results[0].get());
}

double squaredResidual(const Scene& scene, size_t pixel, const double* abundances) {
  double sum = 0.0;
  for (size_t r = 0; r < scene.L; ++r) {
    double fitted = 0.0;
    for (size_t i = 0; i < scene.p; ++i) fitted += scene.E[r + i * scene.L] * abundances[i];
    const double difference = scene.B[r + pixel * scene.bands] - fitted;
    sum += difference * difference;
  }
  return sum;
}

// Least squares over the endmembers in `subset` (bit i = endmember i) with
// abundances summing to one, from the KKT system [G 1; 1' 0][a; mu] =
// [E_S' y; 1].  Returns false when that system is singular.
bool sumToOneFit(const Scene& scene, size_t pixel, unsigned subset, std::vector<double>& a) {
  std::vector<size_t> members;
  for (size_t i = 0; i < scene.p; ++i) {
    if (subset & (1u << i)) members.push_back(i);
  }
  const size_t k = members.size(), order = k + 1;
  std::vector<double> M(order * order, 0.0), rhs(order, 0.0), solution;
  for (size_t i = 0; i < k; ++i) {
    for (size_t j = 0; j < k; ++j) {
      for (size_t r = 0; r < scene.L; ++r) {
        M[i + j * order] += scene.E[r + members[i] * scene.L] * scene.E[r + members[j] * scene.L];
      }
    }
    for (size_t r = 0; r < scene.L; ++r) {
      rhs[i] += scene.E[r + members[i] * scene.L] * scene.B[r + pixel * scene.bands];
    }
    M[i + k * order] = M[k + i * order] = 1.0;
  }
  rhs[k] = 1.0;
  if (!unmix_test::solveDense(M, rhs, order, solution)) return false;
  a.assign(scene.p, 0.0);
  for (size_t i = 0; i < k; ++i) a[members[i]] = solution[i];
  return true;
}

class SumfitTest : public ::testing::TestWithParam<Path> {};

TEST_P(SumfitTest, PixelEqualToAnEndmemberIsPure) {
  std::mt19937_64 rng(3);
  const size_t L = 12, p = 4;
  const std::vector<double> E = unmix_test::randomMatrix(rng, L, p, 0.0, 1.0);
  const std::vector<double> x = unmix(GetParam(), {L, p, E, L, p, E});
  for (size_t j = 0; j < p; ++j) {
    for (size_t i = 0; i < p; ++i) EXPECT_NEAR(x[i + j * p], i == j ? 1.0 : 0.0, 1e-10);
  }
}

TEST_P(SumfitTest, SingleEndmemberTakesEverything) {
  std::mt19937_64 rng(4);
  const size_t L = 6, N = 5;
  const std::vector<double> x = unmix(GetParam(), {L, 1, unmix_test::randomMatrix(rng, L, 1), L, N,
                                                   unmix_test::randomMatrix(rng, L, N)});
  for (double value : x) EXPECT_NEAR(value, 1.0, 1e-12);
}

// The sum-to-one solution is (2.71, -0.76, -0.95); the entries of
// (E'E)^-1 * 1 are (-21.8, 6.12, 20.4), so endmember 1 has the larger ratio
// and goes although its abundance is the smaller one in magnitude.  Then
// endmember 2 turns positive: (3/7, 0, 4/7).  Removing endmember 2 instead
// would leave a different support.
TEST_P(SumfitTest, TwoNegativesRemoveTheLargerRatioOnly) {
  const Scene scene{4, 3, {0.3, 0.7, 0.7, 0.2, 0.2, 0.9, 0.0, 0.6, 0.2, 0.5, 0.8, 0.1},
                    4, 1, {0.9, 0.4, 1.1, 0.2}};
  const std::vector<double> x = unmix(GetParam(), scene);
  EXPECT_NEAR(x[0], 3.0 / 7.0, 1e-12);
  EXPECT_EQ(x[1], 0.0);
  EXPECT_NEAR(x[2], 4.0 / 7.0, 1e-12);
}

TEST_P(SumfitTest, NoPixelsGivesEmptyResult) {
  std::mt19937_64 rng(5);
  EXPECT_TRUE(unmix(GetParam(), {5, 3, unmix_test::randomMatrix(rng, 5, 3), 5, 0, {}}).empty());
}

// Random small problems: every result is feasible (non-negative, sums to
// one), never fits better than the best feasible sum-to-one fit over all
// endmember subsets, and equals it when the full set is already feasible.
TEST_P(SumfitTest, RandomProblemsAgainstSubsetEnumeration) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> abundance(-0.6, 1.0);
  std::normal_distribution<double> noise(0.0, 0.05);
  int feasibleFullSet = 0, removals = 0;
  for (int trial = 0; trial < 24; ++trial) {
    const size_t p = 1 + trial % 6, L = p + 1 + trial % 5, N = 20;
    Scene scene{L, p, unmix_test::randomMatrix(rng, L, p, 0.0, 1.0),
                L, N, std::vector<double>(L * N)};
    for (size_t j = 0; j < N; ++j) {
      std::vector<double> truth(p);
      for (double& a : truth) a = abundance(rng);
      for (size_t r = 0; r < L; ++r) {
        double value = noise(rng);
        for (size_t i = 0; i < p; ++i) value += scene.E[r + i * L] * truth[i];
        scene.B[r + j * L] = value;
      }
    }
    const std::vector<double> x = unmix(GetParam(), scene);
    for (size_t j = 0; j < N; ++j) {
      SCOPED_TRACE(::testing::Message() << "trial " << trial << " pixel " << j);
      const double* column = &x[j * p];
      for (size_t i = 0; i < p; ++i) EXPECT_GE(column[i], 0.0) << i;
      EXPECT_NEAR(std::accumulate(column, column + p, 0.0), 1.0, 1e-10);

      double best = INFINITY;
      std::vector<double> fit;
      for (unsigned subset = 1; subset < (1u << p); ++subset) {
        if (!sumToOneFit(scene, j, subset, fit)) continue;
        if (*std::min_element(fit.begin(), fit.end()) < -1e-12) continue;
        best = std::min(best, squaredResidual(scene, j, fit.data()));
      }
      EXPECT_GE(squaredResidual(scene, j, column), best - 1e-10);
      EXPECT_LE(squaredResidual(scene, j, column), best + 1e-10);  // no better support left out
      ASSERT_TRUE(sumToOneFit(scene, j, (1u << p) - 1, fit));
      if (*std::min_element(fit.begin(), fit.end()) >= 0.0) {
        ++feasibleFullSet;
        for (size_t i = 0; i < p; ++i) EXPECT_NEAR(column[i], fit[i], 1e-9) << i;
        EXPECT_NEAR(squaredResidual(scene, j, column), best, 1e-10);
      } else {
        ++removals;
      }
    }
  }
  EXPECT_GT(feasibleFullSet, 50);
  EXPECT_GT(removals, 50);
}

// Pixels are independent and BLAS runs single-threaded inside the loop, so
// the worker count cannot change a single bit of the result.
TEST_P(SumfitTest, SameResultOnOneAndTwoWorkerThreads) {
  std::mt19937_64 rng(12);
  const size_t L = 30, p = 5, N = 3000;
  const Scene scene{L, p, unmix_test::randomMatrix(rng, L, p, 0.0, 1.0),
                    L, N, unmix_test::randomMatrix(rng, L, N, 0.0, 1.0)};
  std::vector<double> results[2];
  for (int threads : {1, 2}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    results[threads - 1] = unmix(GetParam(), scene);
  }
  ASSERT_EQ(results[0].size(), results[1].size());
  EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(double)),
            0);
}

// Checks pixel j's abundances x against the conditions of least squares on
// the unit simplex: x >= 0, sum(x) = 1 within 1e-12, the gradient
// g = E'(E*x - y) equal on the support and nowhere below that off it, and
// no feasible sum-to-one fit over any endmember subset with a lower
// objective.  Tolerances are relative to the magnitudes involved, so the
// checks mean the same at any pixel scale.
void expectSimplexOptimum(const Scene& scene, size_t j, const double* x) {
  const size_t L = scene.L, p = scene.p;
  const double* y = &scene.B[j * scene.bands];
  double sum = 0.0;
  for (size_t i = 0; i < p; ++i) {
    EXPECT_GE(x[i], 0.0) << "endmember " << i;
    sum += x[i];
  }
  EXPECT_NEAR(sum, 1.0, 1e-12);

  std::vector<double> residual(L), magnitude(L), g(p), Ety(p, 0.0);
  for (size_t r = 0; r < L; ++r) {
    double fitted = 0.0, size = 0.0;
    for (size_t i = 0; i < p; ++i) {
      fitted += scene.E[r + i * L] * x[i];
      size += std::fabs(scene.E[r + i * L] * x[i]);
    }
    residual[r] = fitted - y[r];
    magnitude[r] = size + std::fabs(y[r]);
  }
  double scale = 0.0, level = 0.0;
  size_t support = 0;
  for (size_t i = 0; i < p; ++i) {
    double gi = 0.0, si = 0.0;
    for (size_t r = 0; r < L; ++r) {
      gi += scene.E[r + i * L] * residual[r];
      si += std::fabs(scene.E[r + i * L]) * magnitude[r];
      Ety[i] += scene.E[r + i * L] * y[r];
    }
    g[i] = gi;
    scale = std::max(scale, si);
    if (x[i] > 0.0) {
      level += gi;
      ++support;
    }
  }
  level /= static_cast<double>(support);
  const double tolerance = 1e-8 * scale;
  for (size_t i = 0; i < p; ++i) {
    if (x[i] > 0.0) {
      EXPECT_NEAR(g[i], level, tolerance) << "support member " << i;
    } else {
      EXPECT_GE(g[i], level - tolerance) << "endmember " << i << " would lower the residual";
    }
  }

  // f(x) - f(c) = (x - c)'(G(x + c)/2 - E'y) for f = 1/2 |E*x - y|^2,
  // written so that no pixel-sized square is formed.
  std::vector<double> candidate;
  for (unsigned subset = 1; subset < (1u << p); ++subset) {
    if (!sumToOneFit(scene, j, subset, candidate)) continue;
    double candidateSum = 0.0;
    bool feasible = true;
    for (double c : candidate) {
      feasible = feasible && c >= 0.0;
      candidateSum += c;
    }
    if (!feasible || std::fabs(candidateSum - 1.0) > 1e-9) continue;
    // size bounds the terms' magnitude; gradient the first-order change per
    // unit of sum, as x sums to one within 1e-12 and c within its rounding.
    double difference = 0.0, size = 0.0, gradient = 0.0, sumGap = 0.0;
    for (size_t i = 0; i < p; ++i) {
      double half = 0.0, halfSize = 0.0;
      for (size_t k = 0; k < p; ++k) {
        double gram = 0.0;
        for (size_t r = 0; r < L; ++r) gram += scene.E[r + i * L] * scene.E[r + k * L];
        half += 0.5 * gram * (x[k] + candidate[k]);
        halfSize += 0.5 * std::fabs(gram) * (x[k] + candidate[k]);
      }
      difference += (x[i] - candidate[i]) * (half - Ety[i]);
      size += std::fabs(x[i] - candidate[i]) * (halfSize + std::fabs(Ety[i]));
      gradient = std::max(gradient, halfSize + std::fabs(Ety[i]));
      sumGap += x[i] - candidate[i];
    }
    EXPECT_LE(difference, 1e-9 * size + (std::fabs(sumGap) + 1e-12) * gradient)
        << "subset " << subset << " fits better";
  }
}

struct ScaledCase {
  const char* name;
  double scale;
};

// Pixels far from the endmembers (scaled up) made the sum-to-one
// correction cancel: sums of 0 or 2 at 1e16, zeros at 1e17, and from 1e18
// on the loop emptied the set and crashed.  Tiny pixels must work too.
const ScaledCase kScaledCases[] = {
    {"1e-300", 1e-300}, {"1e-200", 1e-200}, {"1e-100", 1e-100}, {"1e-20", 1e-20},
    {"1e-8", 1e-8},     {"1", 1.0},         {"1e8", 1e8},       {"1e16", 1e16},
    {"1e17", 1e17},     {"1e18", 1e18},     {"1e20", 1e20},     {"1e100", 1e100},
    {"1e200", 1e200},   {"1e300", 1e300},
};

// Random 30x4 endmembers; pixels mixed with partly negative abundances
// (so removals happen) plus noise, then scaled.
TEST_P(SumfitTest, OptimalAtEveryPixelScale) {
  std::mt19937_64 rng(31);
  const size_t L = 30, p = 4, N = 60;
  const std::vector<double> E = unmix_test::randomMatrix(rng, L, p, 0.0, 1.0);
  std::vector<double> B(L * N);
  std::uniform_real_distribution<double> share(-0.8, 1.0);
  std::normal_distribution<double> noise(0.0, 0.05);
  for (size_t j = 0; j < N; ++j) {
    std::vector<double> a(p);
    for (double& v : a) v = share(rng);
    for (size_t r = 0; r < L; ++r) {
      double value = noise(rng);
      for (size_t i = 0; i < p; ++i) value += E[r + i * L] * a[i];
      B[r + j * L] = value;
    }
  }
  for (const ScaledCase& c : kScaledCases) {
    SCOPED_TRACE(c.name);
    Scene scene{L, p, E, L, N, B};
    for (double& v : scene.B) v *= c.scale;
    const std::vector<double> x = unmix(GetParam(), scene);
    for (size_t j = 0; j < N; ++j) {
      SCOPED_TRACE(::testing::Message() << "pixel " << j);
      expectSimplexOptimum(scene, j, &x[j * p]);
    }
  }
}

// The reported reproducer: E = [.75 .5; .5 .5] (rows are bands), one pixel
// [2e20; 1.75e20].  Far along the first endmember's side: x = (1, 0).
TEST_P(SumfitTest, FarPixelOfTwoEndmembersReproducer) {
  const Scene scene{2, 2, {0.75, 0.5, 0.5, 0.5}, 2, 1, {2e20, 1.75e20}};
  const std::vector<double> x = unmix(GetParam(), scene);
  EXPECT_EQ(x, (std::vector<double>{1.0, 0.0}));
  expectSimplexOptimum(scene, 0, x.data());
}

// A pixel holding NaN or Inf (no-data in real scenes) gets NaN abundances;
// every other pixel keeps exactly the bits it has without such pixels.
TEST_P(SumfitTest, NonFinitePixelsGetNanAndLeaveTheOthersAlone) {
  std::mt19937_64 rng(32);
  const size_t L = 12, p = 3, N = 40;
  const Scene clean{L, p, unmix_test::randomMatrix(rng, L, p, 0.0, 1.0),
                    L, N, unmix_test::randomMatrix(rng, L, N, -0.2, 1.0)};
  const std::vector<double> expected = unmix(GetParam(), clean);
  Scene marked = clean;
  const double kInf = std::numeric_limits<double>::infinity();
  const std::pair<size_t, double> marks[] = {{0, NAN}, {5, kInf}, {6, -kInf}, {39, NAN}};
  for (const auto& [pixel, value] : marks) marked.B[pixel * L + pixel % L] = value;
  marked.B[20 * L] = NAN;  // a whole no-data pixel
  for (size_t r = 0; r < L; ++r) marked.B[20 * L + r] = NAN;
  const std::vector<double> x = unmix(GetParam(), marked);
  for (size_t j = 0; j < N; ++j) {
    const bool bad = j == 0 || j == 5 || j == 6 || j == 20 || j == 39;
    for (size_t i = 0; i < p; ++i) {
      if (bad) {
        EXPECT_TRUE(std::isnan(x[i + j * p])) << "pixel " << j;
      } else {
        EXPECT_EQ(std::memcmp(&x[i + j * p], &expected[i + j * p], sizeof(double)), 0)
            << "pixel " << j;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, SumfitTest, ::testing::Values(Path::kCore, Path::kModule),
                         unmix_test::pathName);

// The reproducer through the command line, which crashed (exit 139).
TEST(SumfitModule, FarPixelThroughTheCommandLine) {
  const std::string folder = ::testing::TempDir();
  velmar::npy::writeNpy(folder + "far_E.npy",
                        velmar::host::makeArray<double>({2, 2}, {0.75, 0.5, 0.5, 0.5}).get());
  velmar::npy::writeNpy(folder + "far_y.npy",
                        velmar::host::makeArray<double>({2, 1}, {2e20, 1.75e20}).get());
  const std::string command = std::string(VELMAR_RUN) + " --modules " + VELMAR_MODULE_DIR +
                              " -o " + folder + "far_X.npy sumfit " + folder + "far_E.npy " +
                              folder + "far_y.npy";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const ArrayPtr x = velmar::npy::readNpy(folder + "far_X.npy");
  EXPECT_EQ(velmar::host::elements<double>(x.get()), (std::vector<double>{1.0, 0.0}));
}

// A full cache (which builds every subset's solver afresh) gives the same
// bits as one that keeps them.
TEST(SumfitCore, CacheLimitDoesNotChangeResults) {
  std::mt19937_64 rng(13);
  const size_t L = 20, p = 6, N = 300;
  const std::vector<double> E = unmix_test::randomMatrix(rng, L, p, 0.0, 1.0);
  const std::vector<double> B = unmix_test::randomMatrix(rng, L, N, -0.2, 1.0);
  std::vector<double> results[2];
  for (size_t limit : {size_t{0}, velmar::unmix::SubsetSolverStore::kDefaultByteLimit}) {
    velmar::unmix::SubsetSolverStore store(E.data(), L, p, limit);
    velmar::unmix::SubsetSolverCache cache(&store);
    const velmar::unmix::SimplexModel model(E.data(), L, p);
    velmar::unmix::FclsWork work;
    std::vector<double>& result = results[limit == 0 ? 0 : 1];
    result.assign(p * N, 0.0);
    for (size_t j = 0; j < N; ++j)
      velmar::unmix::fcls({L, N}, {L, p}, j, B.data(), result.data(), model, cache, work);
  }
  EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(double)),
            0);
}

// Abundances from a store of their own, as a first call would find them.
std::vector<double> unmixWithFreshStore(const std::vector<double>& E, const std::vector<double>& B,
                                        size_t L, size_t p, size_t N) {
  velmar::unmix::SubsetSolverStore store(E.data(), L, p);
  velmar::unmix::SubsetSolverCache cache(&store);
  const velmar::unmix::SimplexModel model(E.data(), L, p);
  velmar::unmix::FclsWork work;
  std::vector<double> x(p * N, 0.0);
  for (size_t j = 0; j < N; ++j)
    velmar::unmix::fcls({L, N}, {L, p}, j, B.data(), x.data(), model, cache, work);
  return x;
}

// Calls keep the latest endmembers' solvers for the next call: a matrix
// rewritten in place between calls (the same address) must not get the
// solvers of its old values.
TEST(SumfitCore, KeptSolversFollowTheEndmembersValuesNotTheirAddress) {
  std::mt19937_64 rng(29);
  const size_t L = 12, p = 4, N = 200;
  const std::vector<double> first = unmix_test::randomMatrix(rng, L, p, 0.0, 1.0);
  const std::vector<double> second = unmix_test::randomMatrix(rng, L, p, 0.0, 1.0);
  const std::vector<double> B = unmix_test::randomMatrix(rng, L, N, -0.2, 1.0);
  std::vector<double> E(L * p);
  for (const std::vector<double>* values : {&first, &first, &second, &first}) {
    std::copy(values->begin(), values->end(), E.begin());
    std::vector<double> x(p * N, 0.0);
    velmar::unmix::sumfitMain({L, N}, {L, p}, E.data(), B.data(), x.data());
    EXPECT_EQ(x, unmixWithFreshStore(*values, B, L, p, N));
  }
  // Fewer columns of the same memory.
  const size_t fewer = p - 1;
  std::vector<double> x(fewer * N, 0.0);
  velmar::unmix::sumfitMain({L, N}, {L, fewer}, E.data(), B.data(), x.data());
  EXPECT_EQ(x, unmixWithFreshStore(std::vector<double>(E.begin(), E.begin() + L * fewer), B, L,
                                   fewer, N));
}

// The OpenBLAS thread count is lowered only for the duration of the loop.
TEST(SumfitCore, RestoresBlasThreadCount) {
  const int before = openblas_get_num_threads();
  openblas_set_num_threads(2);
  const std::vector<double> E = {1, 0, 0, 1}, B = {0.3, 0.7};
  std::vector<double> x(2, 0.0);
  velmar::unmix::sumfitMain({2, 1}, {2, 2}, E.data(), B.data(), x.data());
  EXPECT_EQ(openblas_get_num_threads(), 2);
  EXPECT_NEAR(x[0], 0.3, 1e-14);
  openblas_set_num_threads(before);
}

// A process that called sumfit and unloaded it exits cleanly: TBB's and
// OpenBLAS's sleeping worker threads must not lose their code with it.
TEST(SumfitModule, ProcessExitsCleanlyAfterUnloading) {
  std::mt19937_64 rng(14);
  const std::string folder = ::testing::TempDir();
  velmar::npy::writeNpy(
      folder + "unmix_E.npy",
      velmar::host::makeArray<double>({20, 3}, unmix_test::randomMatrix(rng, 20, 3)).get());
  velmar::npy::writeNpy(
      folder + "unmix_B.npy",
      velmar::host::makeArray<double>({20, 500}, unmix_test::randomMatrix(rng, 20, 500)).get());
  const std::string command = std::string(VELMAR_RUN) + " --modules " + VELMAR_MODULE_DIR + " -o " +
                              folder + "unmix_X.npy sumfit " + folder + "unmix_E.npy " + folder +
                              "unmix_B.npy";
  for (int run = 0; run < 3; ++run) EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// The real Samson scene (95x95 pixels, 156 bands, 3 endmembers) with its
// ground truth, when the shared fixtures are present.  Prints the
// abundance RMSE, which is large because the scene's endmembers are
// max-normalised rather than on the cube's scale; every pixel must still be
// feasible.
TEST(SumfitFixture, SamsonSceneAgainstGroundTruth) {
  const std::string folder = std::string(VELMAR_FIXTURES_DIR) + "/hyperspectral/samson/";
  if (!std::ifstream(folder + "samson_cube.npy")) GTEST_SKIP() << "no Samson fixture";
  const ArrayPtr cube = velmar::npy::readNpy(folder + "samson_cube.npy");
  const ArrayPtr endmembers = velmar::npy::readNpy(folder + "samson_endmembers.npy");
  const ArrayPtr truth = velmar::npy::readNpy(folder + "samson_abundances.npy");
  const std::vector<size_t> cubeDims = velmar::host::dimensions(cube.get());
  ASSERT_EQ(cubeDims.size(), 3u);
  const size_t N = cubeDims[0] * cubeDims[1], L = cubeDims[2];
  const size_t p = velmar::host::dimensions(endmembers.get())[1];

  // The cube is an N*L matrix (pixel-major per band); sumfit wants L*N.
  const std::vector<double> values = velmar::host::elements<double>(cube.get());
  std::vector<double> pixels(L * N);
  for (size_t j = 0; j < N; ++j) {
    for (size_t b = 0; b < L; ++b) pixels[b + j * L] = values[j + b * N];
  }
  const Scene scene{L, p, velmar::host::elements<double>(endmembers.get()), L, N, pixels};
  const std::vector<double> x = unmix(Path::kModule, scene);
  const std::vector<double> expected = velmar::host::elements<double>(truth.get());  // N*p
  double squared = 0.0;
  for (size_t j = 0; j < N; ++j) {
    double sum = 0.0;
    for (size_t i = 0; i < p; ++i) {
      sum += x[i + j * p];
      const double difference = x[i + j * p] - expected[j + i * N];
      squared += difference * difference;
    }
    ASSERT_NEAR(sum, 1.0, 1e-10) << "pixel " << j;
  }
  const double rmse = std::sqrt(squared / static_cast<double>(N * p));
  std::cout << "Samson abundance RMSE: " << rmse << "\n";
  RecordProperty("samson_rmse", std::to_string(rmse));
  // An independent FCLS, and scipy nnls with a weighted sum-to-one row,
  // reach the same 0.41734 on this scene.
  EXPECT_NEAR(rmse, 0.41734, 1e-4);
}

// An M x N x L cube (column-major, a band per block of M*N values) as
// sumfit's L x MN pixel matrix.
std::vector<double> pixelMatrix(const std::vector<double>& cube, size_t pixels, size_t bands) {
  std::vector<double> B(bands * pixels);
  for (size_t j = 0; j < pixels; ++j) {
    for (size_t b = 0; b < bands; ++b) B[b + j * bands] = cube[j + b * pixels];
  }
  return B;
}

// A shared fixture scene (cube and endmembers, any numeric class), or
// nullopt when the fixtures are absent.
std::optional<Scene> fixtureScene(const std::string& folder, const std::string& name) {
  const std::string path = std::string(VELMAR_FIXTURES_DIR) + "/hyperspectral/" + folder + "/";
  if (!std::ifstream(path + name + "_cube.npy") || !std::ifstream(path + name + "_endmembers.npy")) {
    return std::nullopt;
  }
  const ArrayPtr cube = velmar::npy::readNpy(path + name + "_cube.npy");
  const ArrayPtr endmembers = velmar::npy::readNpy(path + name + "_endmembers.npy");
  const std::vector<size_t> dims = velmar::host::dimensions(cube.get());
  const std::vector<size_t> endmemberDims = velmar::host::dimensions(endmembers.get());
  const auto doubles = [](const qaArray* array) {
    std::vector<double> values(qaGetNumberOfElements(array));
    if (qaGetClassID(array) == qaSINGLE_CLASS) {
      const float* data = static_cast<const float*>(qaGetData(array));
      std::copy(data, data + values.size(), values.begin());
    } else {
      const double* data = static_cast<const double*>(qaGetData(array));
      std::copy(data, data + values.size(), values.begin());
    }
    return values;
  };
  const size_t N = dims[0] * dims[1], L = dims[2], p = endmemberDims[1];
  return Scene{L, p, doubles(endmembers.get()), L, N, pixelMatrix(doubles(cube.get()), N, L)};
}

// Acceptance on the demo scene and the shared real scenes (skipped when
// absent), with every pixel scaled by 1e-200, 1 and 1e200: abundances
// non-negative and summing to one within 1e-12, through the loaded module.
TEST(SumfitFixture, RealAndDemoScenesAtThreeScales) {
  const velmar::examples::SyntheticScene demo = velmar::examples::makeSyntheticScene(40, 40, 60);
  std::vector<std::pair<std::string, Scene>> scenes;
  scenes.emplace_back(
      "demo", Scene{60, 4, demo.endmembers, 60, 1600,
                    pixelMatrix(velmar::examples::withGaussianNoise(demo.cube, 0.02, 5), 1600, 60)});
  for (const auto& [folder, name] : {std::pair<std::string, std::string>{"jasper_ridge", "jasper"},
                                     {"samson", "samson"}}) {
    if (std::optional<Scene> scene = fixtureScene(folder, name)) {
      scenes.emplace_back(name, *std::move(scene));
    } else {
      std::cout << "no " << name << " fixture; skipped\n";
    }
  }
  for (const auto& [name, scene] : scenes) {
    for (double scale : {1e-200, 1.0, 1e200}) {
      SCOPED_TRACE(::testing::Message() << name << " scaled by " << scale);
      Scene scaled = scene;
      for (double& v : scaled.B) v *= scale;
      const std::vector<double> x = unmix(Path::kModule, scaled);
      for (size_t j = 0; j < scaled.N; ++j) {
        const double* column = &x[j * scaled.p];
        ASSERT_GE(*std::min_element(column, column + scaled.p), 0.0) << "pixel " << j;
        ASSERT_NEAR(std::accumulate(column, column + scaled.p, 0.0), 1.0, 1e-12) << "pixel " << j;
      }
    }
  }
}

}  // namespace
