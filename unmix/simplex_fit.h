// Least squares over the unit simplex for one pixel: min |E*x - y| with
// x >= 0 and sum(x) = 1, by a primal active-set method that stays on the
// simplex.  sumfit's removal loop hands it the pixels where that loop's
// answer is not the optimum (see fcls): the sum-to-one correction
// cancelled (pixels far from the endmembers' span), the loop emptied the
// set, or an endmember it removed would lower the residual.
//
// Faces are solved in differences from one of their endmembers, so the
// sum-to-one constraint holds to rounding at any pixel scale.  Plain
// functions over caller-owned buffers; a SimplexModel is read-only once
// made and may be shared by threads.
#ifndef VELMAR_UNMIX_SIMPLEX_FIT_H_
#define VELMAR_UNMIX_SIMPLEX_FIT_H_

#include <cstddef>
#include <vector>

namespace velmar::unmix {

// What the fit needs of the L*p column-major endmember matrix E, computed
// once per call.  E must outlive it and hold only finite values.
struct SimplexModel {
  SimplexModel(const double* E, size_t L, size_t p);

  const double* E;
  size_t L, p;
  std::vector<double> gram;  // p*p: E^T*E
  double gramMax = 0.0;      // largest |gram| entry
  double columnSumMax = 0.0; // largest sum of |E| over a column
};

// Optimality conditions are met to within this fraction of the gradient's
// scale.
constexpr double kSimplexOptimalityTolerance = 1e-10;

// The index j off the support of x (x[j] == 0) whose gradient g[j] lies
// furthest below the support's mean gradient, by more than `tolerance`
// (moving weight to it lowers the residual), or -1 when there is none.
// `skip` (p flags, or null) marks indices not to consider.
int mostImprovingIndex(const double* x, const double* g, size_t p, double tolerance,
                       const std::vector<char>* skip = nullptr);

// Writes to x (p values) the optimal abundances of the pixel y (L values):
// non-negative, summing to one.  A pixel with a NaN or infinite value gets
// NaN abundances.
void fitOnSimplex(const SimplexModel& model, const double* y, double* x);

}  // namespace velmar::unmix

#endif  // VELMAR_UNMIX_SIMPLEX_FIT_H_
