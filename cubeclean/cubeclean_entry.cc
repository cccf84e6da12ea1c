// The cubeclean module: NGmeet denoising of a hyperspectral cube.
//
//   result = cubeclean(cube, patchSize, searchRadius, gridStep, iterations,
//                      subspaceRank, groupSize, noiseSigma, weightConst, noiseScale)
//
// The result has the class and dimensions of the cube (double or single,
// M x N x B); the cube itself is never changed.
#include <new>

#include "cubeclean/argument_checks.h"
#include "cubeclean/ngmeet.h"
#include "cubeclean/openblas.h"
#include "velmar/module/classic_entry.h"
#include "velmar/module/qex.h"

QEX_DEFINE_API_VERSION()

extern "C" QEX_EXPORT void qexFunction(int outputCount, qaArray* outputs[], int inputCount,
                                       const qaArray* inputs[]) {
  velmar::runClassicEntry("cubeclean", [&] {
    const cubeclean::DenoiseArguments args =
        cubeclean::readDenoiseArguments(outputCount, inputCount, inputs);
    qaArray* result = qaDuplicateArray(args.cube);
    if (result == nullptr) throw std::bad_alloc();
    outputs[0] = result;  // the host owns it from here, and discards it on error
    // BLAS work outside the parallel loops keeps to the host's thread limit.
    const velmar::blas::HostBlasThreadLimit blasThreads;
    try {
      if (args.singlePrecision) {
        cubeclean::ngMeetDenoise<float>(static_cast<const float*>(qaGetData(args.cube)),
                                        args.plan, static_cast<float*>(qaGetData(result)));
      } else {
        cubeclean::ngMeetDenoise<double>(static_cast<const double*>(qaGetData(args.cube)),
                                         args.plan, static_cast<double*>(qaGetData(result)));
      }
    } catch (const cubeclean::SvdError& e) {
      throw velmar::ModuleError("cubeclean:svdFailed", e.what());
    }
  });
}
