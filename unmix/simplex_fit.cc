#include "unmix/simplex_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "unmix/qr_solver.h"

namespace velmar::unmix {
namespace {

// z (p values, zero off the face): the least-squares solution on the face
// of `members` with sum one, written as z = e_anchor + sum_i c_i (e_i -
// e_anchor) over the other members, c the least-squares solution of
// [E_i - E_anchor] c = y - E_anchor (pivoted QR; dependent columns get 0).
void solveFace(const SimplexModel& model, const double* y, const std::vector<int>& members,
               int anchor, double* z) {
  const size_t L = model.L;
  std::fill(z, z + model.p, 0.0);
  std::vector<int> others;
  for (int member : members) {
    if (member != anchor) others.push_back(member);
  }
  const double* anchorColumn = model.E + static_cast<size_t>(anchor) * L;
  std::vector<double> differences(L * others.size()), target(L), c(others.size());
  for (size_t i = 0; i < others.size(); ++i) {
    const double* column = model.E + static_cast<size_t>(others[i]) * L;
    for (size_t r = 0; r < L; ++r) differences[r + i * L] = column[r] - anchorColumn[r];
  }
  for (size_t r = 0; r < L; ++r) target[r] = y[r] - anchorColumn[r];
  mldivide_QR(differences.data(), target.data(), static_cast<int64_t>(L),
              static_cast<int64_t>(others.size()), c.data());
  double sum = 0.0;
  for (size_t i = 0; i < others.size(); ++i) {
    z[others[i]] = c[i];
    sum += c[i];
  }
  z[anchor] = 1.0 - sum;
}

}  // namespace

SimplexModel::SimplexModel(const double* endmembers, size_t bands, size_t count)
    : E(endmembers), L(bands), p(count), gram(count * count, 0.0) {
  for (size_t j = 0; j < p; ++j) {
    double columnSum = 0.0;
    for (size_t r = 0; r < L; ++r) columnSum += std::fabs(E[r + j * L]);
    columnSumMax = std::max(columnSumMax, columnSum);
    for (size_t i = 0; i < p; ++i) {
      double sum = 0.0;
      for (size_t r = 0; r < L; ++r) sum += E[r + i * L] * E[r + j * L];
      gram[i + j * p] = sum;
      gramMax = std::max(gramMax, std::fabs(sum));
    }
  }
}

int mostImprovingIndex(const double* x, const double* g, size_t p, double tolerance,
                       const std::vector<char>* skip) {
  double supportSum = 0.0;
  size_t supportSize = 0;
  for (size_t i = 0; i < p; ++i) {
    if (x[i] != 0.0) {
      supportSum += g[i];
      ++supportSize;
    }
  }
  const double level = supportSum / static_cast<double>(supportSize);
  int best = -1;
  double bestGain = -tolerance;
  for (size_t j = 0; j < p; ++j) {
    if (x[j] != 0.0 || (skip != nullptr && (*skip)[j])) continue;
    const double gain = g[j] - level;
    if (gain < bestGain) {
      bestGain = gain;
      best = static_cast<int>(j);
    }
  }
  return best;
}

void fitOnSimplex(const SimplexModel& model, const double* y, double* x) {
  const size_t L = model.L, p = model.p;
  const double* E = model.E;
  double yMax = 0.0;
  for (size_t r = 0; r < L; ++r) {
    if (!std::isfinite(y[r])) {
      std::fill(x, x + p, std::numeric_limits<double>::quiet_NaN());
      return;
    }
    yMax = std::max(yMax, std::fabs(y[r]));
  }
  // E^T*y, and the gradient G*x - E^T*y of 1/2 |E*x - y|^2, whose entries
  // are at most `scale` for x on the simplex.
  std::vector<double> Ety(p), g(p), z(p);
  for (size_t j = 0; j < p; ++j) {
    double sum = 0.0;
    for (size_t r = 0; r < L; ++r) sum += E[r + j * L] * y[r];
    Ety[j] = sum;
  }
  const double tolerance =
      kSimplexOptimalityTolerance * (model.gramMax + model.columnSumMax * yMax);

  // Start at the vertex nearest y.
  int start = 0;
  for (size_t j = 1; j < p; ++j) {
    const auto distance = [&](size_t i) { return 0.5 * model.gram[i * (p + 1)] - Ety[i]; };
    if (distance(j) < distance(static_cast<size_t>(start))) start = static_cast<int>(j);
  }
  std::fill(x, x + p, 0.0);
  x[start] = 1.0;
  std::vector<int> members = {start};
  std::vector<char> keptOut(p, 0);  // entered without effect; cleared by progress

  const size_t maxRounds = 4 * p + 8;
  for (size_t round = 0; round < maxRounds; ++round) {
    for (size_t j = 0; j < p; ++j) {
      double sum = -Ety[j];
      for (int i : members) sum += model.gram[j + static_cast<size_t>(i) * p] * x[i];
      g[j] = sum;
    }
    const int entering = mostImprovingIndex(x, g.data(), p, tolerance, &keptOut);
    if (entering < 0) break;
    members.insert(std::upper_bound(members.begin(), members.end(), entering), entering);

    // Towards the face's solution, dropping members that reach zero, until
    // that solution is positive on the whole face (one member always is).
    for (;;) {
      int anchor = members[0];
      for (int i : members) anchor = x[i] > x[anchor] ? i : anchor;
      solveFace(model, y, members, anchor, z.data());
      double alpha = 1.0;
      int limiting = -1;
      bool finite = true;
      for (int i : members) {
        finite = finite && std::isfinite(z[i]);
        if (z[i] > 0.0) continue;
        const double ratio = x[i] > 0.0 && z[i] < x[i] ? x[i] / (x[i] - z[i]) : 0.0;
        if (limiting < 0 || ratio < alpha) {
          alpha = ratio;
          limiting = i;
        }
      }
      if (limiting < 0) {
        std::copy(z.begin(), z.end(), x);
        break;
      }
      if (!finite) alpha = 0.0;
      std::vector<int> kept;
      for (int i : members) {
        x[i] += alpha * (z[i] - x[i]);
        if (i == limiting || !(x[i] > 0.0)) {
          x[i] = 0.0;
        } else {
          kept.push_back(i);
        }
      }
      members.swap(kept);
    }
    if (x[entering] == 0.0) {
      keptOut[entering] = 1;
    } else {
      std::fill(keptOut.begin(), keptOut.end(), 0);
    }
  }
}

}  // namespace velmar::unmix
