// Whether a member may join posfit's passive system: the careful check
// behind PassiveLu::add's Schur complement when that is near zero or
// negative.  Plain function over caller-owned buffers, any thread.  Built
// once (portable code) for both builds of the solver: it runs rarely.
#ifndef VELMAR_UNMIX_PASSIVE_JOIN_H_
#define VELMAR_UNMIX_PASSIVE_JOIN_H_

namespace velmar::unmix {

enum class JoinKind {
  kRegular,     // the extended system is non-singular
  kDependent,   // singular within rounding: t's column depends on the members'
  kIndefinite,  // A is symmetric and the extended system is not positive definite
};

// The Schur complement of member t joining the passive system of the k
// members `members` (in joining order, M(i, j) = A(q[j], q[i]) as in
// PassiveLu) of the order-n problem A, recomputed from A and compared with
// a bound on its rounding error: the error of the LU backward-error
// perturbation of the system carried through the complement's formula.
// Allocates; meant for the rare joins whose complement looked small.
JoinKind classifyJoin(const double* A, int n, const int* members, int k, int t);

}  // namespace velmar::unmix

#endif  // VELMAR_UNMIX_PASSIVE_JOIN_H_
