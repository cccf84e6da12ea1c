// The posfit module: x = posfit(A, b, tol), non-negative least squares on
// the normal equations A = E^T*E (n*n) and b = E^T*y (at least n values).
// The result is a copy of b whose first n elements hold x.
#include <cstdint>
#include <cstdio>
#include <string>

#include "unmix/entry_helpers.h"
#include "unmix/posfit.h"
#include "velmar/module/classic_entry.h"
#include "velmar/module/qex.h"

QEX_DEFINE_API_VERSION()

namespace {

// Largest n with n*n (and so 4*n) within 32-bit signed range.
constexpr size_t kMaxOrder = 46340;

// tol: one real number of a numeric class, not NaN and not negative.
double readTolerance(const qaArray* tol) {
  const qaClassID classID = qaGetClassID(tol);
  const bool numeric = classID >= qaDOUBLE_CLASS && classID <= qaUINT64_CLASS;
  if (!numeric || qaIsComplex(tol) || qaGetNumberOfElements(tol) != 1) {
    throw velmar::ModuleError(
        "posfit:badTol", std::string("tol must be one real number; it is ") +
                             (qaIsComplex(tol) ? "complex " : "") + qaGetClassName(tol) + " " +
                             velmar::unmix::dimensionText(tol) + ".");
  }
  const double value = qaGetScalar(tol);
  if (!(value >= 0.0)) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    throw velmar::ModuleError("posfit:badTol",
                              std::string("tol must be zero or positive; it is ") + text + ".");
  }
  return value;
}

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
  const double tol = readTolerance(inputs[2]);

  HostArray result = ownCreated(qaDuplicateArray(b));
  const int order = static_cast<int>(n);
  const double* bValues = static_cast<const double*>(qaGetData(b));
  const double* aValues = static_cast<const double*>(qaGetData(A));
  // A NaN or an infinity would give an x that looks like an answer (the
  // members whose duals it turns NaN never enter), so it is refused.
  const PosfitStatus status =
      posfitMain(aValues, bValues, bValues, tol, order, static_cast<uint64_t>(4 * order),
                 static_cast<double*>(qaGetData(result.get())), NonFiniteInput::kRefuse);
  if (status == PosfitStatus::kNonFinite) {
    requireFinite("posfit:nonFinite", "A", aValues, n, n * n);
    requireFinite("posfit:nonFinite", "b", bValues, qaGetM(b), n);
  }
  if (status == PosfitStatus::kIndefinite) {
    throw ModuleError("posfit:indefinite",
                      "A is symmetric but not positive semidefinite on the members the solver "
                      "freed, so the problem has no minimum; A must be E'*E.");
  }
  outputs[0] = result.release();
}

}  // namespace

extern "C" QEX_EXPORT void qexFunction(int outputCount, qaArray* outputs[], int inputCount,
                                       const qaArray* inputs[]) {
  velmar::runClassicEntry("posfit", [&] { posfitEntry(outputCount, outputs, inputCount, inputs); });
}
