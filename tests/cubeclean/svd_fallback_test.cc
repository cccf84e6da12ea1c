// The QR-iteration fallback taken when the divide-and-conquer SVD fails to
// converge.  No input is known to make ?gesdd fail, so this binary's link
// wraps the LAPACK drivers and the tests make them fail on demand.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "cubeclean/openblas.h"
#include "cubeclean/spectral_basis.h"
#include "cubeclean/wnnm.h"

namespace {

// Which drivers report failure to converge (status 1) without working.
bool failDivideAndConquer = false;
// Only the double QR-iteration driver is wrapped, so this flag affects dgesvd_ calls alone.
bool failQrIteration = false;

// A failed driver leaves its input destroyed: the fallback must not use it.
template <class T>
void destroy(T* a, int64_t lda, int64_t n) {
  // Every lda·n entry becomes NaN, padding rows included, so any later read of the destroyed
  // matrix turns the result into NaN.
  for (int64_t i = 0; i < lda * n; ++i) a[i] = std::nan("");
}

}  // namespace

extern "C" {

// Under the link's wrapping these __real_ names reach the library drivers, letting a wrapper pass
// a call through; the trailing size_t arguments are the hidden lengths of the Fortran character
// arguments.
void __real_dgesdd_(const char* jobz, const int64_t* m, const int64_t* n, double* a,
                    const int64_t* lda, double* s, double* u, const int64_t* ldu, double* vt,
                    const int64_t* ldvt, double* work, const int64_t* lwork, int64_t* iwork,
                    int64_t* info, size_t jobzLength);
void __real_sgesdd_(const char* jobz, const int64_t* m, const int64_t* n, float* a,
                    const int64_t* lda, float* s, float* u, const int64_t* ldu, float* vt,
                    const int64_t* ldvt, float* work, const int64_t* lwork, int64_t* iwork,
                    int64_t* info, size_t jobzLength);
void __real_dgesvd_(const char* jobu, const char* jobvt, const int64_t* m, const int64_t* n,
                    double* a, const int64_t* lda, double* s, double* u, const int64_t* ldu,
                    double* vt, const int64_t* ldvt, double* work, const int64_t* lwork,
                    int64_t* info, size_t jobuLength, size_t jobvtLength);

// Takes calls meant for dgesdd_; while failDivideAndConquer is set it imitates a non-converging
// run.
void __wrap_dgesdd_(const char* jobz, const int64_t* m, const int64_t* n, double* a,
                    const int64_t* lda, double* s, double* u, const int64_t* ldu, double* vt,
                    const int64_t* ldvt, double* work, const int64_t* lwork, int64_t* iwork,
                    int64_t* info, size_t jobzLength) {
  // lwork == -1 is LAPACK's workspace query, so a query still reaches the real driver and callers
  // can size their work arrays before the failing call.
  if (failDivideAndConquer && *lwork != -1) {
    destroy(a, *lda, *n);
    *info = 1;
    return;
  }
  __real_dgesdd_(jobz, m, n, a, lda, s, u, ldu, vt, ldvt, work, lwork, iwork, info, jobzLength);
}

// Single-precision twin of the double wrapper above, driven by the same flag.
void __wrap_sgesdd_(const char* jobz, const int64_t* m, const int64_t* n, float* a,
                    const int64_t* lda, float* s, float* u, const int64_t* ldu, float* vt,
                    const int64_t* ldvt, float* work, const int64_t* lwork, int64_t* iwork,
                    int64_t* info, size_t jobzLength) {
  if (failDivideAndConquer && *lwork != -1) {
    destroy(a, *lda, *n);
    *info = 1;
    return;
  }
  __real_sgesdd_(jobz, m, n, a, lda, s, u, ldu, vt, ldvt, work, lwork, iwork, info, jobzLength);
}

void __wrap_dgesvd_(const char* jobu, const char* jobvt, const int64_t* m, const int64_t* n,
                    double* a, const int64_t* lda, double* s, double* u, const int64_t* ldu,
                    double* vt, const int64_t* ldvt, double* work, const int64_t* lwork,
                    int64_t* info, size_t jobuLength, size_t jobvtLength) {
  // Reports failure with status 1 but leaves a untouched, unlike the divide-and-conquer wrappers.
  if (failQrIteration && *lwork != -1) {
    *info = 1;
    return;
  }
  __real_dgesvd_(jobu, jobvt, m, n, a, lda, s, u, ldu, vt, ldvt, work, lwork, info, jobuLength,
                 jobvtLength);
}

}  // extern "C"

namespace cubeclean {
namespace {

// TearDown clears both flags, so a test that stops early on a failed assertion cannot leave
// failing drivers to the tests after it.
class SvdFallback : public ::testing::Test {
 protected:
  void TearDown() override {
    failDivideAndConquer = false;
    failQrIteration = false;
  }
};

// Deterministic column-major rows×cols matrix built from sines, cosines and a small modular
// ripple, so both runs of a test see identical input.
std::vector<double> testMatrix(int rows, int cols) {
  std::vector<double> values(static_cast<size_t>(rows) * cols);
  for (int c = 0; c < cols; ++c) {
    for (int r = 0; r < rows; ++r) {
      values[r + static_cast<size_t>(c) * rows] =
          std::sin(0.1 * r) * (c + 1) + std::cos(0.37 * r * c) + 0.01 * ((r * 7 + c * 3) % 11);
    }
  }
  return values;
}

// The estimate of a group (tall ones reduced by QR first, and others) is
// the same, to rounding, when the QR-iteration driver stands in.
TEST_F(SvdFallback, GroupEstimateIsTheSame) {
  // The shapes are tall (375×50), mildly tall (30×18) and wide (18×30).
  const int shapes[][2] = {{375, 50}, {30, 18}, {18, 30}};
  for (const auto& shape : shapes) {
    const std::vector<double> group = testMatrix(shape[0], shape[1]);
    std::vector<double> input = group, expected(group.size()), fallback(group.size());
    // Reference result, computed while the real divide-and-conquer driver is in use.
    wnnmDouble(input.data(), 1.0, 0.3, shape, expected.data());
    failDivideAndConquer = true;
    // The group is copied back so the fallback run starts from the same values even if the first
    // call wrote into its input.
    input = group;
    wnnmDouble(input.data(), 1.0, 0.3, shape, fallback.data());
    failDivideAndConquer = false;
    double scale = 0;
    for (double v : expected) scale = std::max(scale, std::fabs(v));
    for (size_t i = 0; i < expected.size(); ++i) {
      // Tolerance relative to the largest expected magnitude: 1e-10 of it.
      ASSERT_NEAR(fallback[i], expected[i], 1e-10 * scale)
          << shape[0] << "x" << shape[1] << " element " << i;
    }
  }
}

TEST_F(SvdFallback, SinglePrecisionGroupEstimateIsTheSame) {
  const int shape[2] = {375, 50};
  const std::vector<double> values = testMatrix(shape[0], shape[1]);
  const std::vector<float> group(values.begin(), values.end());
  std::vector<float> input = group, expected(group.size()), fallback(group.size());
  wnnmSingle(input.data(), 1.0f, 0.3f, shape, expected.data());
  // The flag is left set here; TearDown clears it.
  failDivideAndConquer = true;
  input = group;
  wnnmSingle(input.data(), 1.0f, 0.3f, shape, fallback.data());
  float scale = 0;
  for (float v : expected) scale = std::max(scale, std::fabs(v));
  for (size_t i = 0; i < expected.size(); ++i) {
    // Single precision allows a relative error of 1e-4 instead of 1e-10.
    ASSERT_NEAR(fallback[i], expected[i], 1e-4f * scale) << "element " << i;
  }
}

// The spectral basis spans the same directions.
TEST_F(SvdFallback, SpectralBasisIsTheSame) {
  const size_t pixels = 5000;
  const int bands = 12;
  const std::vector<double> cube = testMatrix(static_cast<int>(pixels), bands);
  SpectralBasis<double> basis(pixels, bands);
  const std::vector<double> expected = basis.leftSingularVectors(cube.data());
  failDivideAndConquer = true;
  const std::vector<double> fallback = basis.leftSingularVectors(cube.data());
  // Singular vectors are fixed only up to sign, so |dot| near 1 means the same direction.
  for (int c = 0; c < 3; ++c) {  // the leading, well separated directions
    double dot = 0;
    for (int i = 0; i < bands; ++i) dot += expected[i + c * bands] * fallback[i + c * bands];
    EXPECT_NEAR(std::fabs(dot), 1.0, 1e-10) << "column " << c;
  }
}

// When both drivers fail the estimate is refused, not made of garbage.
TEST_F(SvdFallback, BothDriversFailingRaises) {
  const int shape[2] = {30, 18};
  std::vector<double> group = testMatrix(30, 18), estimate(group.size());
  failDivideAndConquer = true;
  // With both drivers failing there is nothing left to fall back on, and the test expects an
  // SvdError.
  failQrIteration = true;
  EXPECT_THROW(wnnmDouble(group.data(), 1.0, 0.3, shape, estimate.data()), SvdError);
  const std::vector<double> cube = testMatrix(500, 6);
  SpectralBasis<double> basis(500, 6);
  // The spectral basis must raise the same SvdError instead of returning vectors built from NaN.
  EXPECT_THROW(basis.leftSingularVectors(cube.data()), SvdError);
}

}  // namespace
}  // namespace cubeclean
