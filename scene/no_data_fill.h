// How denoising treats pixels without data: cubeclean needs a value in
// every pixel, so before each call the pixels without data get the mean
// spectrum of the window's pixels with data (and no-data again after it).
// velmar-scene denoise and velmar.dask.cubeclean both fill through here, so
// their tiles match to the last bit.  A plain function; any thread may call
// it.
#ifndef VELMAR_SCENE_NO_DATA_FILL_H_
#define VELMAR_SCENE_NO_DATA_FILL_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmar::scene {

// Sets the values of the invalid pixels of `cube` (kCube layout: `bands`
// planes of valid.size() pixels each) to the mean of the valid ones, band
// by band, summed in pixel order; returns the number of valid pixels (none:
// the cube is left as it is).
size_t fillInvalid(double* cube, const std::vector<uint8_t>& valid, int bands);

}  // namespace velmar::scene

#endif  // VELMAR_SCENE_NO_DATA_FILL_H_
