// Estimating the noise level of a scene from its data, for --sigma auto.
//
// Noise is independent between neighbouring pixels and bands while the
// signal is smooth in both, so each band's value is first taken relative
// to its spectral neighbours, x[b] - (x[b-1] + x[b+1]) / 2 (scenes of one
// or two bands skip this), and then the finest diagonal Haar detail of
// each 2x2 block of valid pixels, (a - b - c + d) / 2, is formed; both steps
// remove most of the signal and keep the noise (scaled back to one noise
// standard deviation).  Edges and texture add only a few large values, so
// the median absolute detail / 0.6745 (the Gaussian MAD factor) is a robust
// estimate per band; the scene's sigma is the median over the bands (a few
// noisy bands do not move it).  Plain functions; any thread may call them.
#ifndef VELMAR_SCENE_NOISE_ESTIMATE_H_
#define VELMAR_SCENE_NOISE_ESTIMATE_H_

#include <cstdint>
#include <vector>

#include "scene/scene_reader.h"

namespace velmar::scene {

// Appends the details of every `columnStride`-th 2x2 block of a window
// (kCube layout, rows x cols x bands) to `details[band]` (none for the
// first and last band when there are three or more).
void collectDiagonalDetails(const double* cube, const std::vector<uint8_t>& valid, int rows,
                            int cols, int bands, int columnStride,
                            std::vector<std::vector<float>>& details);

// median(|details|) / 0.6745 for each band, then the median over bands.
// NaN when there are no details (no 2x2 block of valid pixels).
double robustNoiseSigma(std::vector<std::vector<float>>& details);

// The estimate for `bands` of a scene, from evenly spread blocks of lines
// (about 100 000 details per band at most, so time and memory stay small).
double estimateSceneNoise(SceneReader& reader, const std::vector<int>& bands);

}  // namespace velmar::scene

#endif  // VELMAR_SCENE_NOISE_ESTIMATE_H_
