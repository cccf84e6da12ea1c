// Endmember spectra for unmixing, from a CSV table (first column the
// wavelength, one named column per endmember), an ENVI spectral library, or
// a .npy matrix (bands x endmembers, no wavelengths); and their match to a
// scene's bands.  Plain data and functions; any thread may call them.
#ifndef VELMAR_SCENE_ENDMEMBER_LIBRARY_H_
#define VELMAR_SCENE_ENDMEMBER_LIBRARY_H_

#include <string>
#include <vector>

namespace velmar::scene {

struct EndmemberLibrary {
  std::vector<std::string> names;     // one per endmember
  std::vector<double> wavelengthsNm;  // one per library band, increasing; empty when unknown
  std::vector<double> spectra;        // library bands x endmembers, column-major

  int count() const { return static_cast<int>(names.size()); }
  int bands() const { return names.empty() ? 0 : static_cast<int>(spectra.size() / names.size()); }
};

// Reads a library by its extension: .csv, .npy, anything else as an ENVI
// spectral library (.sli with its .hdr, or the .hdr).  CSV wavelength units
// come from the first header cell ("nm", "um", "µm", "micrometers", ...),
// else from the values (all below 100: micrometres).  Bands come sorted by
// wavelength.  Throws SceneError: notFound, missingHeader, badLibrary (also
// for a NaN or infinite wavelength or value).
EndmemberLibrary readEndmembers(const std::string& path);

// The endmember matrix over the scene bands it can be used on.
struct BandMatch {
  std::vector<int> sceneBands;     // scene band indices used, increasing
  std::vector<double> endmembers;  // sceneBands.size() x endmembers, column-major
  std::vector<int> leftOut;        // good scene bands outside the library's range
};

// When the library and the scene (`sceneWavelengthsNm`, empty when unknown)
// both have wavelengths, the library is resampled linearly onto the good
// scene bands inside its range and the others are left out; otherwise the
// band counts must match and the good bands are used.  Throws SceneError:
// noGoodBands, noOverlap, tooFewBands, bandMismatch.
BandMatch matchBands(const EndmemberLibrary& library, const std::vector<double>& sceneWavelengthsNm,
                     const std::vector<bool>& goodBands);

}  // namespace velmar::scene

#endif  // VELMAR_SCENE_ENDMEMBER_LIBRARY_H_
