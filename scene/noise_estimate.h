// Estimating the noise level of a scene from its data, for --sigma auto.
//
// Per band, the finest diagonal Haar detail of each 2x2 block of valid
// pixels, (a - b - c + d) / 2, has the standard deviation of the noise when
// the noise is white and the image locally smooth; edges and texture only
// add a few large values, so the median absolute detail / 0.6745 (the
// Gaussian MAD factor) is a robust estimate.  The scene's sigma is the
// median over the bands used (a few noisy bands do not move it).  Plain
// functions; any thread may call them.
#ifndef VELMAR_SCENE_NOISE_ESTIMATE_H_
#define VELMAR_SCENE_NOISE_ESTIMATE_H_

#include <cstdint>
#include <vector>

#include "scene/scene_reader.h"

namespace velmar::scene {

// Appends the diagonal details of every `columnStride`-th 2x2 block of a
// window (kCube layout, rows x cols x bands) to `details[band]`.
void collectDiagonalDetails(const double* cube, const std::vector<uint8_t>& valid, int rows,
                            int cols, int bands, int columnStride,
                            std::vector<std::vector<float>>& details);

// median(|details|) / 0.6745 for each band, then the median over bands.
// Returns 0 when there are no details.
double robustNoiseSigma(std::vector<std::vector<float>>& details);

// The estimate for `bands` of a scene, from evenly spread blocks of lines
// (about 100 000 details per band at most, so time and memory stay small).
double estimateSceneNoise(SceneReader& reader, const std::vector<int>& bands);

}  // namespace velmar::scene

#endif  // VELMAR_SCENE_NOISE_ESTIMATE_H_
