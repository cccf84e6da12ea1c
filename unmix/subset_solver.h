// What the fully constrained solver needs for one subset S of the
// endmembers (the current columns Ec = E[:, S]): the least-squares solution
// operator of Ec from its pivoted QR factorisation, and s = (Ec^T Ec)^-1 * 1
// with its sum for the sum-to-one correction.  These depend on S only, not
// on the pixel, so they are kept for all the pixels of a call: in one
// SubsetSolverStore shared by the pixel loop's threads (and kept for the
// next call with the same endmembers), each subset's solver built once, and
// in front of it one SubsetSolverCache per thread, which remembers the
// solvers its thread has used without taking a lock.
#ifndef VELMAR_UNMIX_SUBSET_SOLVER_H_
#define VELMAR_UNMIX_SUBSET_SOLVER_H_

#include <tbb/concurrent_hash_map.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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

struct EndmemberSetHash {
  size_t operator()(const EndmemberSet& key) const { return key.hash(); }
};

// Solvers for subsets of one endmember matrix, shared by the threads of
// the calls that use it; holds its own copy of the matrix.
class SubsetSolverStore {
 public:
  // Keeps a copy of the L*p matrix E and solvers for its subsets up to
  // about `byteLimit` bytes; past that, solver() returns null.
  SubsetSolverStore(const double* E, size_t L, size_t p, size_t byteLimit = kDefaultByteLimit);

  // The solver for subset S (ascending), whose bit set is `key`, built by
  // the first thread that asks; a thread asking while it is being built
  // waits.  Null when the store is full and S is not in it.  May be called
  // from several threads at once; solvers live as long as the store.
  const SubsetSolver* solver(const EndmemberSet& key, const std::vector<int>& S);

  // Whether the store is for the L*p matrix E, equal bit for bit.
  bool isFor(const double* E, size_t L, size_t p) const;

  const double* E() const { return E_.data(); }
  size_t L() const { return L_; }

  static constexpr size_t kDefaultByteLimit = size_t{64} << 20;

 private:
  struct KeyHashCompare {
    static size_t hash(const EndmemberSet& key) { return key.hash(); }
    static bool equal(const EndmemberSet& a, const EndmemberSet& b) { return a == b; }
  };

  std::vector<double> E_;
  size_t L_;
  size_t byteLimit_;
  std::atomic<size_t> bytes_{0};  // held by stored solvers, or reserved for one being built
  tbb::concurrent_hash_map<EndmemberSet, SubsetSolver, KeyHashCompare> solvers_;
};

// The store of the latest endmember matrix, kept from one call to the next:
// a scene is often unmixed in many calls with the same endmembers (piece by
// piece, tile by tile), and the solvers depend on the endmembers alone.  It
// holds at most one store, freed when a call brings other endmembers.  Any
// thread may call; each call holds the store it got for as long as it runs.
class RecentSolverStore {
 public:
  std::shared_ptr<SubsetSolverStore> storeFor(const double* E, size_t L, size_t p);

 private:
  std::mutex mutex_;
  std::shared_ptr<SubsetSolverStore> latest_;
};

// One thread's way into a store (the pixel loop keeps one per worker
// thread): remembers the solvers its thread has used, so that a subset met
// again costs one lookup without a lock.  Belongs to one thread at a time.
class SubsetSolverCache {
 public:
  explicit SubsetSolverCache(SubsetSolverStore* store) : store_(store) {}

  // The solver for subset S (ascending), whose bit set is `key`; valid for
  // the store's life, or, when the store is full, until the next call.
  const SubsetSolver& solver(const EndmemberSet& key, const std::vector<int>& S);

 private:
  SubsetSolverStore* store_;
  std::unordered_map<EndmemberSet, const SubsetSolver*, EndmemberSetHash> known_;
  SubsetSolver uncached_;  // the latest solver built while the store is full
};

}  // namespace velmar::unmix

#endif  // VELMAR_UNMIX_SUBSET_SOLVER_H_
