// Raw values of some bands over a window of a scene, one plane per band
// (pixels row by row, as a band-sequential file holds them), in float for a
// Float32 file and in double otherwise; and their conversion, a range of
// pixels at a time, into scaled spectra with a validity flag per pixel.
// Converting a piece of a block right before it is used keeps the doubles
// in cache: a spectra matrix is twice the size of float planes.
// A BandPlanes owns its storage.  It is filled from one thread (through
// SceneReader::readPlanes); once filled, spectra() may be called from any
// number of threads at once.
#ifndef VELMAR_SCENE_BAND_PLANES_H_
#define VELMAR_SCENE_BAND_PLANES_H_

#include <cstddef>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace velmar::scene {

// How raw values become the values a command sees: value * scale + offset,
// and which raw values mean "no data" (the no-data value and non-finite
// values).
struct RawConversion {
  double scale = 1.0;
  double offset = 0.0;
  double noData = std::numeric_limits<double>::quiet_NaN();  // NaN: none (it equals nothing)

  bool missing(double raw) const {
    return !(std::fabs(raw) <= std::numeric_limits<double>::max()) | (raw == noData);
  }
  bool identity() const { return scale == 1.0 && offset == 0.0; }
  double apply(double raw) const { return raw * scale + offset; }
};

class BandPlanes {
 public:
  // Storage for `bands` planes of `pixels` values in the given type (the
  // other type's storage is released); returns plane 0, the others follow.
  float* holdFloats(size_t bands, size_t pixels);
  double* holdDoubles(size_t bands, size_t pixels);
  void setConversion(const RawConversion& conversion) { conversion_ = conversion; }

  size_t bands() const { return bands_; }
  size_t pixels() const { return pixels_; }

  // Pixels [first, first + count) as converted spectra: `out` gets count x
  // bands() values, band fastest; valid[i] is 0 when any band of pixel
  // first + i is missing (its values are converted all the same), else 1.
  // Returns the number of valid pixels.
  size_t spectra(size_t first, size_t count, double* out, uint8_t* valid) const;

 private:
  void setShape(size_t bands, size_t pixels, bool floats);
  template <class T>
  size_t convert(const T* planes, size_t first, size_t count, double* out, uint8_t* valid) const;
  template <size_t kGroup, class T>
  void convertGroup(const T* planes, size_t band, size_t first, size_t count, double* out,
                    uint8_t* missing) const;

  std::vector<float> floats_;
  std::vector<double> doubles_;
  bool holdsFloats_ = false;
  size_t bands_ = 0;
  size_t pixels_ = 0;
  RawConversion conversion_;
};

}  // namespace velmar::scene

#endif  // VELMAR_SCENE_BAND_PLANES_H_
