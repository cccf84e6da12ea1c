/*
 * Checks SpectralBasis<double> against a reference computed in the test. The reference is the band
 * cross-product matrix, summed in long double. For each returned column the test computes the
 * Rayleigh quotient and the residual of Gu = λu, and checks that the quotients descend and that
 * the columns are orthonormal. A second test reads chunkStarts for the chunk boundaries and
 * requires leftSingularVectors to give bit-identical results on one and on two TBB threads.
 * makeCube feeds both tests seeded Gaussian cubes whose band energies fall geometrically.
 */
#include "cubeclean/spectral_basis.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace cubeclean {
namespace {

// One cube shape for the eigenvector test; name only labels failure messages.
struct BasisCase {
  const char* name;
  size_t pixels;
  int bands;
};

// A pixels×bands cube whose bands have clearly different energies, so the
// singular vectors are well determined.
std::vector<double> makeCube(size_t pixels, int bands, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> value(0.0, 1.0);
  std::vector<double> cube(pixels * bands);
  for (int b = 0; b < bands; ++b) {
    // Band b is scaled by 0.8^b, so band 0 has scale 1 and band 10 about 0.107; the 0.1 offset is
    // common to every band.
    const double scale = std::pow(0.8, b);
    // Band-major layout: pixel x of band b sits at x + b·pixels, the indexing the Gram loop below
    // uses too.
    for (size_t x = 0; x < pixels; ++x) cube[x + b * pixels] = scale * value(rng) + 0.1;
  }
  return cube;
}

// Each column u of the basis is a unit eigenvector of G = XᵀX (the
// unfolding's Y·Yᵀ), the columns are orthogonal, and their eigenvalues
// descend.
TEST(SpectralBasis, EigenvectorsOfTheBandCrossProduct) {
  const BasisCase cases[] = {
      {"fewer pixels than bands", 5, 8},
      {"square", 8, 8},
      {"one chunk", 3000, 7},
      {"three uneven chunks", 2048 * 3 + 77, 64},
      {"many bands, two chunks", 1500, 200},
  };
  for (const BasisCase& tc : cases) {
    const std::vector<double> cube = makeCube(tc.pixels, tc.bands, 11);
    const size_t bands = tc.bands;
    std::vector<double> gram(bands * bands, 0.0);
    for (size_t i = 0; i < bands; ++i) {
      for (size_t j = 0; j < bands; ++j) {
        // Accumulating in long double gives the reference less rounding error than the basis under
        // test.
        long double sum = 0;
        for (size_t x = 0; x < tc.pixels; ++x) {
          sum += static_cast<long double>(cube[x + i * tc.pixels]) * cube[x + j * tc.pixels];
        }
        gram[i + j * bands] = static_cast<double>(sum);
      }
    }
    // norm is the largest |G| entry, so the tolerances below scale with the cube's energy.
    double norm = 0;
    for (double g : gram) norm = std::max(norm, std::fabs(g));

    SpectralBasis<double> basis(tc.pixels, tc.bands);
    const std::vector<double>& u = basis.leftSingularVectors(cube.data());
    // With 5 pixels and 8 bands, G has rank at most 5, so u must hold 8×5 values.
    const size_t rank = std::min(bands, tc.pixels);
    ASSERT_EQ(u.size(), bands * rank) << tc.name;
    // Starting at infinity lets the first column pass the descending check.
    double previous = INFINITY;
    for (size_t c = 0; c < rank; ++c) {
      const double* column = u.data() + c * bands;
      std::vector<double> product(bands, 0.0);
      for (size_t j = 0; j < bands; ++j) {
        for (size_t i = 0; i < bands; ++i) product[i] += gram[i + j * bands] * column[j];
      }
      // For a unit column u, uᵀGu is the eigenvalue that u should carry.
      double lambda = 0;
      for (size_t i = 0; i < bands; ++i) lambda += column[i] * product[i];
      double residual = 0;
      for (size_t i = 0; i < bands; ++i) {
        residual = std::max(residual, std::fabs(product[i] - lambda * column[i]));
      }
      EXPECT_LE(residual, 1e-10 * norm) << tc.name << " column " << c;
      // Allows a rise of 1e-12·norm for rounding between nearly equal eigenvalues.
      EXPECT_LE(lambda, previous + 1e-12 * norm) << tc.name << " column " << c;
      previous = lambda;
      // Column c dotted with itself must give 1 and with each earlier column 0.
      for (size_t d = 0; d <= c; ++d) {
        double dot = 0;
        for (size_t i = 0; i < bands; ++i) dot += column[i] * u[i + d * bands];
        EXPECT_NEAR(dot, d == c ? 1.0 : 0.0, 1e-12) << tc.name << " columns " << c << ", " << d;
      }
    }
  }
}

// Chunks cover the cube in order, each with at least `bands` rows unless
// there is only one, and do not depend on the thread count.
TEST(SpectralBasis, ChunksAndResultIndependentOfThreads) {
  // Five blocks of 2048 pixels plus 3 extra.
  const size_t pixels = 2048 * 5 + 3;
  const int bands = 64;
  const std::vector<double> cube = makeCube(pixels, bands, 5);
  SpectralBasis<double> basis(pixels, bands);
  const std::vector<size_t>& starts = basis.chunkStarts();
  // At least three boundaries means at least two chunks.
  ASSERT_GE(starts.size(), 3u);
  EXPECT_EQ(starts.front(), 0u);
  EXPECT_EQ(starts.back(), pixels);
  for (size_t c = 0; c + 1 < starts.size(); ++c) EXPECT_GE(starts[c + 1] - starts[c], 64u);

  std::vector<double> oneThread;
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    oneThread = basis.leftSingularVectors(cube.data());
  }
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 2);
  // Exact equality, not a tolerance: summation order must not depend on threads.
  EXPECT_EQ(basis.leftSingularVectors(cube.data()), oneThread);
}

}  // namespace
}  // namespace cubeclean
