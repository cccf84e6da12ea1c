#include "scene/band_planes.h"

#include <algorithm>
#include <cstring>

namespace velmar::scene {

namespace {

// `kept` resized to `values`, `released` emptied and its memory returned.
template <class Kept, class Released>
Kept* holdIn(std::vector<Kept>& kept, std::vector<Released>& released, size_t values) {
  std::vector<Released>().swap(released);
  kept.resize(values);
  return kept.data();
}

}  // namespace

float* BandPlanes::holdFloats(size_t bands, size_t pixels) {
  setShape(bands, pixels, true);
  return holdIn(floats_, doubles_, bands * pixels);
}

double* BandPlanes::holdDoubles(size_t bands, size_t pixels) {
  setShape(bands, pixels, false);
  return holdIn(doubles_, floats_, bands * pixels);
}

void BandPlanes::setShape(size_t bands, size_t pixels, bool floats) {
  bands_ = bands;
  pixels_ = pixels;
  holdsFloats_ = floats;
}

size_t BandPlanes::spectra(size_t first, size_t count, double* out, uint8_t* valid) const {
  return holdsFloats_ ? convert(floats_.data(), first, count, out, valid)
                      : convert(doubles_.data(), first, count, out, valid);
}

namespace {

// GCC/Clang vector extensions, which compile to whatever vector unit the
// target has: two doubles (one band at two neighbouring pixels, or two
// bands at one pixel), and four floats.
using Pair = double __attribute__((vector_size(16)));
using PairMask = int64_t __attribute__((vector_size(16)));  // all ones where true
using FloatQuad = float __attribute__((vector_size(16)));
using Quad = double __attribute__((vector_size(32)));

Pair loadPair(const float* from) {
  double bits;  // the two floats, moved as one 8-byte value
  std::memcpy(&bits, from, sizeof bits);
  const Pair low = {bits, 0};
  const Quad values = __builtin_convertvector(reinterpret_cast<FloatQuad>(low), Quad);
  return __builtin_shufflevector(values, values, 0, 1);
}

Pair loadPair(const double* from) {
  Pair values;
  std::memcpy(&values, from, sizeof values);
  return values;
}

void storePair(double* to, Pair values) { std::memcpy(to, &values, sizeof values); }

// RawConversion on two values at once, with the same arithmetic.
class PairConversion {
 public:
  explicit PairConversion(const RawConversion& c)
      : scale_{c.scale, c.scale}, offset_{c.offset, c.offset}, noData_{c.noData, c.noData} {}

  // raw - raw is 0 for finite values, NaN for NaN and infinities.
  PairMask missing(Pair raw) const { return (raw - raw != Pair{0, 0}) | (raw == noData_); }
  Pair apply(Pair raw) const { return raw * scale_ + offset_; }

 private:
  Pair scale_, offset_, noData_;
};

}  // namespace

// kGroup bands over the range, two pixels at a time: a pair of values
// from each of the kGroup planes (read as sequential streams, which the
// hardware prefetches), checked and scaled as pairs, then regrouped into
// pairs of bands and written as one run of each of the two spectra.
// `missing` collects the pixels' no-data flags.
template <size_t kGroup, class T>
void BandPlanes::convertGroup(const T* planes, size_t band, size_t first, size_t count,
                              double* out, uint8_t* missing) const {
  const PairConversion pairs(conversion_);
  const bool scaled = !conversion_.identity();
  const T* plane[kGroup];
  for (size_t b = 0; b < kGroup; ++b) plane[b] = planes + (band + b) * pixels_ + first;
  size_t i = 0;
  for (; i + 2 <= count; i += 2) {
    Pair values[kGroup];  // band b at pixels i and i + 1
    PairMask anyMissing = {0, 0};
    for (size_t b = 0; b < kGroup; ++b) {
      values[b] = loadPair(plane[b] + i);
      anyMissing |= pairs.missing(values[b]);
      if (scaled) values[b] = pairs.apply(values[b]);
    }
    double* spectrum = out + i * bands_ + band;
    double* next = spectrum + bands_;
    for (size_t b = 0; b + 1 < kGroup; b += 2) {
      storePair(spectrum + b, __builtin_shufflevector(values[b], values[b + 1], 0, 2));
      storePair(next + b, __builtin_shufflevector(values[b], values[b + 1], 1, 3));
    }
    if constexpr (kGroup % 2 == 1) {
      spectrum[kGroup - 1] = values[kGroup - 1][0];
      next[kGroup - 1] = values[kGroup - 1][1];
    }
    missing[i] |= anyMissing[0] != 0;
    missing[i + 1] |= anyMissing[1] != 0;
  }
  if (i < count) {  // the last pixel of an odd count
    double* spectrum = out + i * bands_ + band;
    for (size_t b = 0; b < kGroup; ++b) {
      const double raw = static_cast<double>(plane[b][i]);
      missing[i] |= conversion_.missing(raw);
      spectrum[b] = scaled ? conversion_.apply(raw) : raw;
    }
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
