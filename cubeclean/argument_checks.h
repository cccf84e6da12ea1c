// Reading and checking the arguments of a cubeclean call, before any work.
// Runs on the host's calling thread (it uses the host array interface).
#ifndef CUBECLEAN_ARGUMENT_CHECKS_H_
#define CUBECLEAN_ARGUMENT_CHECKS_H_

#include "cubeclean/ngmeet_plan.h"
#include "velmar/qa.h"

namespace cubeclean {

// A call's arguments, converted as the denoiser takes them, and the plan
// the checks were made on.  `cube` is borrowed from the caller.
struct DenoiseArguments {
  const qaArray* cube;
  bool singlePrecision;
  NgMeetPlan plan;  // dims M, N, B (B = 1 for a two-dimensional cube)
};

// Reads the cube and the nine parameters (integers truncated toward zero)
// and checks them against every limit of the denoiser: counts, class and
// shape of the cube, parameter ranges, the group sizes and subspace ranks
// of every iteration, 32-bit table sizes and finite values.  Throws
// velmar::ModuleError with an identifier "cubeclean:<reason>" and a message
// naming the bad value and its limit.
DenoiseArguments readDenoiseArguments(int outputCount, int inputCount, const qaArray* inputs[]);

}  // namespace cubeclean

#endif  // CUBECLEAN_ARGUMENT_CHECKS_H_
