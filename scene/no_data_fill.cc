/*
 * Replaces each band's invalid pixels with that band's mean over its valid pixels, using two
 * passes per band plane: one to sum and one to write.
 */
#include "scene/no_data_fill.h"

#include <algorithm>

namespace velmar::scene {

size_t fillInvalid(double* cube, const std::vector<uint8_t>& valid, int bands) {
  const size_t pixels = valid.size();
  const size_t good = static_cast<size_t>(std::count(valid.begin(), valid.end(), 1));
  // With no valid pixels there is no mean to take, and with all pixels valid there is nothing to
  // fill.
  if (good == 0 || good == pixels) return good;
  for (int b = 0; b < bands; ++b) {
    double* plane = cube + b * pixels;
    double sum = 0;
    for (size_t i = 0; i < pixels; ++i) {
      if (valid[i]) sum += plane[i];
    }
    const double mean = sum / good;
    for (size_t i = 0; i < pixels; ++i) {
      if (!valid[i]) plane[i] = mean;
    }
  }
  return good;
}

}  // namespace velmar::scene
