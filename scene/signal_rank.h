// The number of spectral components of a cube that stand above white noise
// of a known level, to fit the subspace rank of a denoising call to the
// data it sees.
//
// Noise of standard deviation sigma, independent across bands, adds sigma²
// to every eigenvalue of the bands' second-moment matrix (1/n) Σ x xᵀ over
// the n pixels; with finitely many pixels the largest noise eigenvalue
// reaches sigma² (1 + √(bands/n))², the upper edge of its spread.  The
// components above that edge carry signal.  A tile holding few materials
// has few of them: a subspace rank above that count gives the denoiser
// directions of pure noise, which it does not fully remove.  Plain
// functions; any thread may call them.
#ifndef VELMAR_SCENE_SIGNAL_RANK_H_
#define VELMAR_SCENE_SIGNAL_RANK_H_

#include <cstdint>
#include <vector>

namespace velmar::scene {

// Eigenvalues of the symmetric `order` x `order` matrix `matrix` (row-major,
// destroyed), in decreasing order, by cyclic Jacobi rotations.
std::vector<double> symmetricEigenvalues(std::vector<double> matrix, int order);

// The count of eigenvalues of the second-moment matrix of the valid pixels
// of `cube` (kCube layout: `bands` planes of valid.size() pixels each) above
// sigma² (1 + √(bands/n))²; 0 when no pixel is valid.
int signalRank(const double* cube, const std::vector<uint8_t>& valid, int bands, double sigma);

}  // namespace velmar::scene

#endif  // VELMAR_SCENE_SIGNAL_RANK_H_
