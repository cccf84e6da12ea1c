#include "scene/band_planes.h"

#include <algorithm>

namespace velmar::scene {

float* BandPlanes::holdFloats(size_t bands, size_t pixels) {
  std::vector<double>().swap(doubles_);
  floats_.resize(bands * pixels);
  holdsFloats_ = true;
  bands_ = bands;
  pixels_ = pixels;
  return floats_.data();
}

double* BandPlanes::holdDoubles(size_t bands, size_t pixels) {
  std::vector<float>().swap(floats_);
  doubles_.resize(bands * pixels);
  holdsFloats_ = false;
  bands_ = bands;
  pixels_ = pixels;
  return doubles_.data();
}

size_t BandPlanes::spectra(size_t first, size_t count, double* out, uint8_t* valid) const {
  return holdsFloats_ ? convert(floats_.data(), first, count, out, valid)
                      : convert(doubles_.data(), first, count, out, valid);
}

// Eight bands at a time over the range: eight planes read as sequential
// streams (which the hardware prefetches), one 64-byte run of each spectrum
// written per pixel.  `missing` collects the pixels' no-data flags.
template <size_t kGroup, class T>
void BandPlanes::convertGroup(const T* planes, size_t band, size_t first, size_t count,
                              double* out, uint8_t* missing) const {
  const RawConversion c = conversion_;
  const bool scaled = !c.identity();
  const T* plane[kGroup];
  for (size_t b = 0; b < kGroup; ++b) plane[b] = planes + (band + b) * pixels_ + first;
  for (size_t i = 0; i < count; ++i) {
    double raw[kGroup];
    bool anyMissing = false;
    for (size_t b = 0; b < kGroup; ++b) {
      raw[b] = static_cast<double>(plane[b][i]);
      anyMissing |= c.missing(raw[b]);
    }
    double* spectrum = out + i * bands_ + band;
    for (size_t b = 0; b < kGroup; ++b) spectrum[b] = scaled ? c.apply(raw[b]) : raw[b];
    missing[i] |= anyMissing;
  }
}

template <class T>
size_t BandPlanes::convert(const T* planes, size_t first, size_t count, double* out,
                           uint8_t* valid) const {
  constexpr size_t kGroup = 8;
  std::fill_n(valid, count, 0);
  size_t band = 0;
  for (; band + kGroup <= bands_; band += kGroup) {
    convertGroup<kGroup>(planes, band, first, count, out, valid);
  }
  for (; band < bands_; ++band) convertGroup<1>(planes, band, first, count, out, valid);
  size_t validCount = 0;
  for (size_t i = 0; i < count; ++i) {
    valid[i] = !valid[i];
    validCount += valid[i];
  }
  return validCount;
}

}  // namespace velmar::scene
