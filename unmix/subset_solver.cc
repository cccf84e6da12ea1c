/*
 * Builds and shares the per-subset data of the constrained fit. makeSubsetSolver turns one
 * endmember subset into its QR solution operator and the vector s with its sum. EndmemberSet keys
 * subsets by bit set. SubsetSolverStore builds each subset's solver once under a byte budget,
 * RecentSolverStore keeps the latest endmembers' store across calls, and each thread's
 * SubsetSolverCache asks its store first and builds a private solver only when the store is full.
 */
#include "unmix/subset_solver.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <utility>

#include "unmix/lapack.h"
#include "unmix/qr_solver.h"
#include "unmix/thread_annotations.h"

namespace velmar::unmix {

SubsetSolver makeSubsetSolver(const double* E, size_t L, const std::vector<int>& S) {
  const size_t k = S.size();
  std::vector<double> Ec(L * k), EcT(k * L);
  for (size_t c = 0; c < k; ++c) {
    const double* column = E + static_cast<size_t>(S[c]) * L;
    std::copy(column, column + L, Ec.begin() + c * L);
    // EcT is Ec transposed (k*L), so dgemm below forms G = EcT*Ec with two "N" flags.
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
  // s starts as the all-ones right-hand side, which dgesv overwrites with G^-1*1.
  solver.s.assign(k, 1.0);
  std::vector<lapack_int> pivots(k);
  lapack_int info = 0;
  dgesv_(&order, &oneColumn, G.data(), &order, pivots.data(), solver.s.data(), &order, &info);
  // info is deliberately ignored: a singular G leaves s as ones.
  solver.sigma = std::accumulate(solver.s.begin(), solver.s.end(), 0.0);
  return solver;
}

EndmemberSet::EndmemberSet(size_t p) : words_((p + 63) / 64, ~uint64_t{0}) {
  // Bits past p in the last word are cleared so equal subsets compare equal word for word; for p =
  // 70 the second word is (1<<6)-1 = 63.
  if (p % 64 != 0) words_.back() = (uint64_t{1} << (p % 64)) - 1;
}

size_t EndmemberSet::hash() const {
  size_t hash = 0;
  // Words are combined in order, so the same bits in different words give different hashes.
  for (uint64_t word : words_) hash = hash * 0x9e3779b97f4a7c15ULL + std::hash<uint64_t>()(word);
  return hash;
}

SubsetSolverStore::SubsetSolverStore(const double* E, size_t L, size_t p, size_t byteLimit)
    : E_(E, E + L * p), L_(L), byteLimit_(byteLimit) {}

bool SubsetSolverStore::isFor(const double* E, size_t L, size_t p) const {
  return L == L_ && L * p == E_.size() && std::memcmp(E, E_.data(), E_.size() * sizeof(double)) == 0;
}

const SubsetSolver* SubsetSolverStore::solver(const EndmemberSet& key, const std::vector<int>& S) {
  // The sanitizer build leaves TBB's inline code uninstrumented: the
  // hand-over of a built solver is also stated on the solver itself.
  using Solvers = decltype(solvers_);
  {
    Solvers::const_accessor found;
    if (solvers_.find(found, key)) {
      happensAfter(&found->second);
      return &found->second;  // entries are never erased while the store lives
    }
  }
  // Counts leastSquares (k*L doubles) and s (k doubles); for k = 3 and L = 100 that is 303
  // doubles, 2424 bytes.
  const size_t size = (S.size() * L_ + S.size()) * sizeof(double);
  // fetch_add reserves the bytes before building, so threads racing past the check cannot together
  // exceed the limit; the reservation is undone on refusal.
  if (bytes_.fetch_add(size) + size > byteLimit_) {
    bytes_ -= size;
    return nullptr;
  }
  // Built under the entry's write lock: other threads asking for it wait.
  Solvers::accessor entry;
  if (solvers_.insert(entry, key)) {
    entry->second = makeSubsetSolver(E_.data(), L_, S);
    happensBefore(&entry->second);
  } else {
    bytes_ -= size;  // another thread built it meanwhile
    happensAfter(&entry->second);
  }
  return &entry->second;
}

std::shared_ptr<SubsetSolverStore> RecentSolverStore::storeFor(const double* E, size_t L,
                                                                size_t p) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!latest_ || !latest_->isFor(E, L, p)) {
    latest_.reset();  // the old store goes before the new one is built
    latest_ = std::make_shared<SubsetSolverStore>(E, L, p);
  }
  return latest_;
}

const SubsetSolver& SubsetSolverCache::solver(const EndmemberSet& key, const std::vector<int>& S) {
  const auto known = known_.find(key);
  if (known != known_.end()) return *known->second;
  const SubsetSolver* stored = store_->solver(key, S);
  if (stored == nullptr) {
    uncached_ = makeSubsetSolver(store_->E(), store_->L(), S);
    return uncached_;
  }
  // The raw pointer stays valid only while the store lives, so a cache must not outlive its store.
  known_.emplace(key, stored);
  return *stored;
}

}  // namespace velmar::unmix
