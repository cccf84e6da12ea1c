// The sumfit module: X = sumfit(E, B), fully constrained (non-negative,
// sum-to-one) abundances of the L*p endmember matrix E for every column of
// the pixel matrix B (at least L rows).  X is p*N, zero where an endmember
// was removed.
#include <dlfcn.h>
#include <tbb/version.h>

#include <cstdint>
#include <limits>
#include <string>

#include "unmix/entry_helpers.h"
#include "unmix/sumfit.h"
#include "velmar/module/classic_entry.h"
#include "velmar/module/qex.h"

QEX_DEFINE_API_VERSION()

namespace {

constexpr size_t kMaxCount = std::numeric_limits<int32_t>::max();

// TBB's worker threads outlive the call and sleep inside libtbb.  Keeps it
// mapped for the life of the process, so that unloading this module cannot
// pull its code from under those threads.  (OpenBLAS is linked into the
// module and stops its own threads when the module unloads.)
void keepThreadPoolsLoaded() {
  static const bool pinned = [] {
    const std::string name = "libtbb.so." + std::to_string(__TBB_BINARY_VERSION);
    dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    return true;
  }();
  static_cast<void>(pinned);
}

void sumfitEntry(int outputCount, qaArray* outputs[], int inputCount, const qaArray* inputs[]) {
  using velmar::ModuleError;
  using namespace velmar::unmix;
  requireCallShape("sumfit", outputCount, inputCount, 2, "E, B");
  const qaArray* E = inputs[0];
  const qaArray* B = inputs[1];
  requireRealDouble("sumfit", "E", E);
  requireRealDouble("sumfit", "B", B);
  const PixelDims pixelDims = {qaGetM(B), qaGetN(B)};
  const EndmemberDims endmemberDims = {qaGetM(E), qaGetN(E)};
  const size_t L = endmemberDims[0];
  const size_t p = endmemberDims[1];
  if (L > kMaxCount || p > kMaxCount) {
    throw ModuleError("sumfit:tooLarge",
                      "E is " + dimensionText(E) + "; bands and endmembers must stay below 2^31.");
  }
  if (L < p) {
    throw ModuleError("sumfit:tooFewBands",
                      "E must have at least as many rows (bands) as columns (endmembers); it is " +
                          dimensionText(E) + ".");
  }
  if (pixelDims[0] < L) {
    throw ModuleError("sumfit:bandMismatch", "B must have at least L = " + std::to_string(L) +
                                                 " rows; it is " + dimensionText(B) + ".");
  }
  if (pixelDims[1] > kMaxCount) {
    throw ModuleError("sumfit:tooManyPixels", "B has " + std::to_string(pixelDims[1]) +
                                                  " pixel columns; at most " +
                                                  std::to_string(kMaxCount) + " are supported.");
  }

  const double* endmembers = static_cast<const double*>(qaGetData(E));
  requireFinite("sumfit:nonFiniteEndmembers", "E", endmembers, L, L * p);

  HostArray result = ownCreated(qaCreateDoubleMatrix(p, pixelDims[1], qaREAL));
  if (pixelDims[1] > 0) {
    keepThreadPoolsLoaded();
    sumfitMain(pixelDims, endmemberDims, endmembers,
               static_cast<const double*>(qaGetData(B)),
               static_cast<double*>(qaGetData(result.get())));
  }
  outputs[0] = result.release();
}

}  // namespace

extern "C" QEX_EXPORT void qexFunction(int outputCount, qaArray* outputs[], int inputCount,
                                       const qaArray* inputs[]) {
  velmar::runClassicEntry("sumfit", [&] { sumfitEntry(outputCount, outputs, inputCount, inputs); });
}
