// What the fully constrained solver needs for one subset S of the
// endmembers (the current columns Ec = E[:, S]): the least-squares solution
// operator of Ec from its pivoted QR factorisation, and s = (Ec^T Ec)^-1 * 1
// with its sum for the sum-to-one correction.  These depend on S only, not
// on the pixel, so a cache keeps them for all the pixels one thread solves.
//
// A SubsetSolverCache belongs to one thread at a time (the pixel loop keeps
// one per worker thread) and lives for one call; E must outlive it.
#ifndef VELMAR_UNMIX_SUBSET_SOLVER_H_
#define VELMAR_UNMIX_SUBSET_SOLVER_H_

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace velmar::unmix {

struct SubsetSolver {
  size_t k = 0;                      // endmembers in the subset
  std::vector<double> leastSquares;  // k*L: zLS = leastSquares * y
  std::vector<double> s;             // (Ec^T Ec)^-1 * 1, k values
  double sigma = 0.0;                // sum of s
};

// Builds the solver for the ascending, non-empty endmember subset S of the
// L*p column-major matrix E (L >= 1): the QR solution operator of Ec, G =
// Ec^T*Ec with dgemm, and s by dgesv (status not examined: for a singular G
// s stays all ones).
SubsetSolver makeSubsetSolver(const double* E, size_t L, const std::vector<int>& S);

// A subset of endmembers 0..p-1 as a bit set, the cache key.
class EndmemberSet {
 public:
  // All of 0..p-1.
  explicit EndmemberSet(size_t p);
  void remove(int endmember) { words_[endmember / 64] &= ~(uint64_t{1} << (endmember % 64)); }
  bool operator==(const EndmemberSet& other) const { return words_ == other.words_; }
  size_t hash() const;

 private:
  std::vector<uint64_t> words_;
};

class SubsetSolverCache {
 public:
  // Caches solvers for subsets of the L*p matrix E, holding at most about
  // `byteLimit` bytes; past that, solvers are built afresh on every request.
  SubsetSolverCache(const double* E, size_t L, size_t byteLimit = kDefaultByteLimit);

  // The solver for subset S (ascending), whose bit set is `key`; valid
  // until the next call.
  const SubsetSolver& solver(const EndmemberSet& key, const std::vector<int>& S);

  static constexpr size_t kDefaultByteLimit = size_t{64} << 20;

 private:
  struct KeyHash {
    size_t operator()(const EndmemberSet& key) const { return key.hash(); }
  };

  const double* E_;
  size_t L_;
  size_t byteLimit_;
  size_t bytes_ = 0;
  std::unordered_map<EndmemberSet, SubsetSolver, KeyHash> solvers_;
  SubsetSolver uncached_;  // the latest solver built while the cache is full
};

}  // namespace velmar::unmix

#endif  // VELMAR_UNMIX_SUBSET_SOLVER_H_
