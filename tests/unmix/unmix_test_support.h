// Helpers shared by the unmixing tests: the two ways of reaching a solver
// (its core directly or its module through the loader), seeded random
// problems, and a small reference solver independent of LAPACK.
#ifndef VELMAR_TESTS_UNMIX_TEST_SUPPORT_H_
#define VELMAR_TESTS_UNMIX_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "velmar/host/host_arrays.h"
#include "velmar/host/module_loader.h"

namespace unmix_test {

// Which code a test drives: the core functions or the loaded module.
enum class Path { kCore, kModule };

inline std::string pathName(const ::testing::TestParamInfo<Path>& info) {
  return info.param == Path::kCore ? "Core" : "Module";
}

inline std::unique_ptr<velmar::host::Module> loadModule(const std::string& name) {
  return velmar::host::Module::load(std::string(VELMAR_MODULE_DIR) + "/" + name + ".so");
}

// Column-major rows*cols matrix of uniform values in [low, high).
inline std::vector<double> randomMatrix(std::mt19937_64& rng, size_t rows, size_t cols,
                                        double low = -1.0, double high = 1.0) {
  std::uniform_real_distribution<double> value(low, high);
  std::vector<double> matrix(rows * cols);
  for (double& entry : matrix) entry = value(rng);
  return matrix;
}

// A^T*B for column-major A (rows*a) and B (rows*b): an a*b matrix.
inline std::vector<double> crossProduct(const std::vector<double>& A, const std::vector<double>& B,
                                        size_t rows, size_t a, size_t b) {
  std::vector<double> product(a * b, 0.0);
  for (size_t j = 0; j < b; ++j) {
    for (size_t i = 0; i < a; ++i) {
      for (size_t r = 0; r < rows; ++r) product[i + j * a] += A[r + i * rows] * B[r + j * rows];
    }
  }
  return product;
}

// Solves the n*n column-major system M*x = rhs by Gaussian elimination with
// partial pivoting; returns false when M is singular.
inline bool solveDense(std::vector<double> M, std::vector<double> rhs, size_t n,
                       std::vector<double>& x) {
  for (size_t col = 0; col < n; ++col) {
    size_t pivot = col;
    for (size_t r = col + 1; r < n; ++r) {
      if (std::fabs(M[r + col * n]) > std::fabs(M[pivot + col * n])) pivot = r;
    }
    if (M[pivot + col * n] == 0.0) return false;
    for (size_t c = 0; c < n; ++c) std::swap(M[col + c * n], M[pivot + c * n]);
    std::swap(rhs[col], rhs[pivot]);
    for (size_t r = col + 1; r < n; ++r) {
      const double factor = M[r + col * n] / M[col + col * n];
      for (size_t c = col; c < n; ++c) M[r + c * n] -= factor * M[col + c * n];
      rhs[r] -= factor * rhs[col];
    }
  }
  x.assign(n, 0.0);
  for (size_t i = n; i-- > 0;) {
    double sum = rhs[i];
    for (size_t c = i + 1; c < n; ++c) sum -= M[i + c * n] * x[c];
    x[i] = sum / M[i + i * n];
  }
  return true;
}

}  // namespace unmix_test

#endif  // VELMAR_TESTS_UNMIX_TEST_SUPPORT_H_
