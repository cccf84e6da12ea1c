#include "unmix/subset_solver.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "unmix/lapack.h"
#include "unmix/qr_solver.h"

namespace velmar::unmix {

SubsetSolver makeSubsetSolver(const double* E, size_t L, const std::vector<int>& S) {
  const size_t k = S.size();
  std::vector<double> Ec(L * k), EcT(k * L);
  for (size_t c = 0; c < k; ++c) {
    const double* column = E + static_cast<size_t>(S[c]) * L;
    std::copy(column, column + L, Ec.begin() + c * L);
    for (size_t r = 0; r < L; ++r) EcT[c + r * k] = column[r];
  }
  SubsetSolver solver;
  solver.k = k;
  solver.leastSquares =
      solutionOperator(factorQR(Ec.data(), static_cast<int64_t>(L), static_cast<int64_t>(k)));

  const lapack_int order = static_cast<lapack_int>(k), bands = static_cast<lapack_int>(L);
  const lapack_int oneColumn = 1;
  const double one = 1.0, zero = 0.0;
  std::vector<double> G(k * k);
  dgemm_("N", "N", &order, &order, &bands, &one, EcT.data(), &order, Ec.data(), &bands, &zero,
         G.data(), &order, 1, 1);
  solver.s.assign(k, 1.0);
  std::vector<lapack_int> pivots(k);
  lapack_int info = 0;
  dgesv_(&order, &oneColumn, G.data(), &order, pivots.data(), solver.s.data(), &order, &info);
  // info is deliberately ignored: a singular G leaves s as ones.
  solver.sigma = std::accumulate(solver.s.begin(), solver.s.end(), 0.0);
  return solver;
}

EndmemberSet::EndmemberSet(size_t p) : words_((p + 63) / 64, ~uint64_t{0}) {
  if (p % 64 != 0) words_.back() = (uint64_t{1} << (p % 64)) - 1;
}

size_t EndmemberSet::hash() const {
  size_t hash = 0;
  for (uint64_t word : words_) hash = hash * 0x9e3779b97f4a7c15ULL + std::hash<uint64_t>()(word);
  return hash;
}

SubsetSolverCache::SubsetSolverCache(const double* E, size_t L, size_t byteLimit)
    : E_(E), L_(L), byteLimit_(byteLimit) {}

const SubsetSolver& SubsetSolverCache::solver(const EndmemberSet& key, const std::vector<int>& S) {
  const auto found = solvers_.find(key);
  if (found != solvers_.end()) return found->second;
  SubsetSolver made = makeSubsetSolver(E_, L_, S);
  const size_t size = (made.leastSquares.size() + made.s.size()) * sizeof(double);
  if (bytes_ + size > byteLimit_) {
    uncached_ = std::move(made);
    return uncached_;
  }
  bytes_ += size;
  return solvers_.emplace(key, std::move(made)).first->second;
}

}  // namespace velmar::unmix
