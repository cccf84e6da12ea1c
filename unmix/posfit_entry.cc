// The posfit module: x = posfit(A, b, tol), non-negative least squares on
// the normal equations A = E^T*E (n*n) and b = E^T*y (at least n values).
// The result is a copy of b whose first n elements hold x.
#include <cstdint>

#include "unmix/entry_helpers.h"
#include "unmix/posfit.h"
#include "velmar/module/classic_entry.h"
#include "velmar/module/qex.h"

QEX_DEFINE_API_VERSION()

namespace {

// Largest n with n*n (and so 4*n) within 32-bit signed range.
constexpr size_t kMaxOrder = 46340;

void posfitEntry(int outputCount, qaArray* outputs[], int inputCount, const qaArray* inputs[]) {
  using velmar::ModuleError;
  using namespace velmar::unmix;
  requireCallShape("posfit", outputCount, inputCount, 3, "A, b, tol");
  const qaArray* A = inputs[0];
  const qaArray* b = inputs[1];
  requireRealDouble("posfit", "A", A);
  requireRealDouble("posfit", "b", b);
  const size_t n = qaGetM(A);
  if (qaGetNumberOfDimensions(A) != 2 || n != qaGetN(A)) {
    throw ModuleError("posfit:notSquare",
                      "A must be a square n-by-n matrix; it is " + dimensionText(A) + ".");
  }
  if (n > kMaxOrder) {
    throw ModuleError("posfit:tooLarge", "A is " + dimensionText(A) +
                                             "; n*n must stay below 2^31 (n at most " +
                                             std::to_string(kMaxOrder) + ").");
  }
  if (qaGetNumberOfElements(b) < n) {
    throw ModuleError("posfit:bTooShort", "b must have at least n = " + std::to_string(n) +
                                              " elements; it has " +
                                              std::to_string(qaGetNumberOfElements(b)) + ".");
  }
  const double tol = qaGetScalar(inputs[2]);

  HostArray result = ownCreated(qaDuplicateArray(b));
  const int order = static_cast<int>(n);
  const double* bValues = static_cast<const double*>(qaGetData(b));
  posfitMain(static_cast<const double*>(qaGetData(A)), bValues, bValues, tol, order,
             static_cast<uint64_t>(4 * order), static_cast<double*>(qaGetData(result.get())));
  outputs[0] = result.release();
}

}  // namespace

extern "C" QEX_EXPORT void qexFunction(int outputCount, qaArray* outputs[], int inputCount,
                                       const qaArray* inputs[]) {
  velmar::runClassicEntry("posfit", [&] { posfitEntry(outputCount, outputs, inputCount, inputs); });
}
