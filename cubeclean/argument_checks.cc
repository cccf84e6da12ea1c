/*
 * Turns the host's ten input arrays into a DenoiseArguments. readDenoiseArguments checks the
 * call's counts and the cube's class, shape and size, reads the nine scalar parameters through
 * readInteger and readReal (both built on readValue), builds the NgMeetPlan, checks the plan's
 * derived ranks, group sizes and table sizes, and finally scans the cube for non-finite values.
 * Every refusal goes through refuse, which throws velmar::ModuleError with the reason prefixed by
 * "cubeclean:". The first failed check therefore ends the call, and later checks never run.
 */
#include "cubeclean/argument_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

#include "velmar/module/classic_entry.h"

namespace cubeclean {

namespace {

// Held as int64_t so that -kIntMax - 1, used as a lower bound below, is formed without int
// overflow.
constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();
// The cube plus nine scalar parameters; only a count below this is refused.
constexpr int kInputCount = 10;

template <class... Parts>
std::string text(const Parts&... parts) {
  // Streams every part in order with a fold over <<, so numbers print in ostream's default format
  // (a large double shows as 1e+10).
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

[[noreturn]] void refuse(const std::string& reason, const std::string& message) {
  throw velmar::ModuleError("cubeclean:" + reason, message);
}

// One scalar parameter: its input position, name and error reason.
struct Parameter {
  int input;  // 0-based
  const char* name;
  const char* reason;

  // Positions are shown 1-based: {1, "patchSize", ...} gives "patchSize (input 2)".
  std::string label() const { return text(name, " (input ", input + 1, ")"); }
};

// The parameter's value as a double: a real numeric or logical array that is
// not empty.  Finiteness is checked by the callers.
double readValue(const qaArray* inputs[], const Parameter& parameter) {
  const qaArray* array = inputs[parameter.input];
  const qaClassID classId = qaGetClassID(array);
  // Only character, unknown-class and complex arrays are refused here; every other class passes on
  // to qaGetScalar.
  if (classId == qaCHAR_CLASS || classId == qaUNKNOWN_CLASS || qaIsComplex(array)) {
    refuse(parameter.reason, text(parameter.label(), " must be a real number; it is a ",
                                  qaIsComplex(array) ? "complex " : "", qaGetClassName(array),
                                  " array."));
  }
  if (qaGetNumberOfElements(array) == 0) {
    refuse(parameter.reason, text(parameter.label(), " is empty; it must be a real number."));
  }
  return qaGetScalar(array);
}

// An integer parameter, truncated toward zero, in [low, high].  The limit
// text names the bound in words (such as "min(M, N) = 40").
int readInteger(const qaArray* inputs[], const Parameter& parameter, int64_t low, int64_t high,
                const std::string& highText) {
  const double value = readValue(inputs, parameter);
  // Finiteness is tested first because NaN compares false against both bounds and would otherwise
  // pass the range tests.
  if (!std::isfinite(value)) {
    refuse(parameter.reason, text(parameter.label(), " must be finite; it is ", value, "."));
  }
  // Truncation toward zero comes before the range test: 2.9 becomes 2, and -0.7 becomes -0, which
  // passes a low bound of 0. The messages still show the value as given.
  const double truncated = std::trunc(value);
  if (truncated < static_cast<double>(low)) {
    refuse(parameter.reason, text(parameter.label(), " must be at least ", low, "; it is ",
                                  value, "."));
  }
  if (truncated > static_cast<double>(high)) {
    refuse(parameter.reason, text(parameter.label(), " must be at most ", highText, "; it is ",
                                  value, "."));
  }
  // Every call passes bounds inside the 32-bit range, so a value that passed both tests fits in
  // int.
  return static_cast<int>(truncated);
}

// A real parameter, finite in the working precision.
double readReal(const qaArray* inputs[], const Parameter& parameter, bool singlePrecision) {
  const double value = readValue(inputs, parameter);
  // In single precision the value is first rounded to float, so a double such as 1e39, finite
  // itself, becomes infinite and is refused. The unrounded double is what is returned.
  const double used = singlePrecision ? static_cast<double>(static_cast<float>(value)) : value;
  if (!std::isfinite(used)) {
    refuse(parameter.reason,
           text(parameter.label(), " must be finite", singlePrecision ? " in single precision" : "",
                "; it is ", value, "."));
  }
  return value;
}

template <class T>
void checkFinite(const void* data, size_t count, const int* dims) {
  const T* values = static_cast<const T*>(data);
  // Finds the first non-finite value in memory order, so the message reports the lowest
  // column-major index.
  const T* bad = std::find_if(values, values + count, [](T v) { return !std::isfinite(v); });
  if (bad == values + count) return;
  const size_t index = static_cast<size_t>(bad - values);
  // Column-major decoding of the index: with M = 4 and N = 5 (mn = 20), index 27 gives row 27 % 4
  // + 1 = 4, column 27 % 20 / 4 + 1 = 2 and band 27 / 20 + 1 = 2.
  const size_t m = dims[0];
  const size_t mn = m * dims[1];
  refuse("nonFiniteCube",
         text("The cube holds ", *bad, " at row ", index % m + 1, ", column ",
              index % mn / m + 1, ", band ", index / mn + 1, "; every value must be finite."));
}

}  // namespace

DenoiseArguments readDenoiseArguments(int outputCount, int inputCount, const qaArray* inputs[]) {
  // Counts are checked before any input is read, so inputs[0] to inputs[9] exist below.
  if (inputCount < kInputCount) {
    refuse("tooFewInputs", text("cubeclean takes ", kInputCount,
                                " inputs (the cube and nine parameters); it was given ",
                                inputCount, "."));
  }
  if (outputCount > 1) {
    refuse("tooManyOutputs",
           text("cubeclean returns one result; ", outputCount, " were requested."));
  }

  const qaArray* cube = inputs[0];
  const qaClassID classId = qaGetClassID(cube);
  if (classId != qaDOUBLE_CLASS && classId != qaSINGLE_CLASS) {
    refuse("badCubeClass", text("The cube (input 1) must be of class double or single; it is of "
                                "class ", qaGetClassName(cube), "."));
  }
  if (qaIsComplex(cube)) refuse("complexCube", "The cube (input 1) must be real; it is complex.");
  const bool singlePrecision = classId == qaSINGLE_CLASS;
  const size_t rank = qaGetNumberOfDimensions(cube);
  const size_t* shape = qaGetDimensions(cube);
  // Only more than three dimensions is refused; a two-dimensional cube is taken as one band (B =
  // 1).
  if (rank > 3) {
    refuse("badCubeDimensions", text("The cube (input 1) must have three dimensions (M x N x B); "
                                     "it has ", rank, "."));
  }
  const size_t sizes[3] = {shape[0], shape[1], rank == 3 ? shape[2] : 1};
  if (sizes[0] == 0 || sizes[1] == 0 || sizes[2] == 0) {
    refuse("emptyCube", text("The cube (input 1) is empty (", sizes[0], " x ", sizes[1], " x ",
                             sizes[2], ")."));
  }
  // The product is formed in double so huge sides cannot wrap size_t. Once it is at most kIntMax,
  // each side, all at least 1, also fits in int.
  const double elements = static_cast<double>(sizes[0]) * sizes[1] * sizes[2];
  if (elements > static_cast<double>(kIntMax)) {
    refuse("tooLarge", text("The cube (input 1) has ", elements, " elements, above the limit of ",
                            kIntMax, "."));
  }
  int dims[3];
  for (int d = 0; d < 3; ++d) dims[d] = static_cast<int>(sizes[d]);

  NgMeetParameters parameters;
  // patchSize is capped by the shorter side so that at least one patch position exists along each
  // axis.
  const int smallerSide = std::min(dims[0], dims[1]);
  parameters.patchSize = readInteger(inputs, {1, "patchSize", "badPatchSize"}, 1, smallerSide,
                                     text("min(M, N) = ", smallerSide));
  parameters.searchRadius = readInteger(inputs, {2, "searchRadius", "badSearchRadius"}, 0,
                                        kIntMax, text(kIntMax));
  parameters.gridStep = readInteger(inputs, {3, "gridStep", "badGridStep"}, 1, kIntMax,
                                    text(kIntMax));
  parameters.iterations = readInteger(inputs, {4, "iterations", "badIterations"}, 0, kIntMax,
                                      text(kIntMax));
  const Parameter rankParameter{5, "subspaceRank", "badSubspaceRank"};
  // subspaceRank and groupSize accept any 32-bit value here. Their real limits depend on the plan
  // and are checked below, only when iterations > 0.
  parameters.subspaceRank =
      readInteger(inputs, rankParameter, -kIntMax - 1, kIntMax, text(kIntMax));
  const Parameter groupParameter{6, "groupSize", "badGroupSize"};
  parameters.groupSize = readInteger(inputs, groupParameter, -kIntMax - 1, kIntMax, text(kIntMax));
  parameters.noiseSigma = readReal(inputs, {7, "noiseSigma", "badNoiseSigma"}, singlePrecision);
  parameters.weightConst = readReal(inputs, {8, "weightConst", "badWeightConst"}, singlePrecision);
  parameters.noiseScale = readReal(inputs, {9, "noiseScale", "badNoiseScale"}, singlePrecision);
  // The plan is built from the still unchecked rank and group values. The checks below test its
  // derived fields, and the returned arguments carry this same plan.
  const DenoiseArguments args{cube, singlePrecision, NgMeetPlan(parameters, dims)};
  const NgMeetPlan& plan = args.plan;

  // With zero iterations none of the plan-derived limits below are enforced.
  if (parameters.iterations > 0) {
    // Ranks grow, so the first must be at least 1 and the last within the
    // spectral space.
    if (parameters.subspaceRank < 1) {
      refuse(rankParameter.reason, text(rankParameter.label(), " must be at least 1; it is ",
                                        parameters.subspaceRank, "."));
    }
    if (plan.lastRank > plan.rankLimit) {
      // The growth shown is lastRank minus subspaceRank: for subspaceRank 5 growing to 12 the
      // message reads "(subspaceRank 5 + 7)".
      refuse(rankParameter.reason,
             text("With ", parameters.iterations, " iterations the subspace rank grows to ",
                  plan.lastRank, " (subspaceRank ", parameters.subspaceRank, " + ",
                  plan.lastRank - parameters.subspaceRank, "), above min(B, M*N) = ",
                  plan.rankLimit, "."));
    }

    // Group sizes shrink: the first must fit the smallest search window
    // (that of a corner key), the last must keep one patch.
    if (plan.firstGroupSize > plan.smallestWindow) {
      refuse(groupParameter.reason,
             text("groupSize ", parameters.groupSize, " gives groups of ", plan.firstGroupSize,
                  " patches, above the smallest search window of ", plan.smallestWindow,
                  " patches (groupSize at most ", plan.smallestWindow + 10, ")."));
    }
    if (plan.lastGroupSize < 1) {
      // The suggested bound adds back the shortfall: groupSize 30 shrinking to -5 suggests
      // groupSize at least 30 - (-5) + 1 = 36.
      refuse(groupParameter.reason,
             text("With ", parameters.iterations, " iterations groupSize ", parameters.groupSize,
                  " shrinks to ", plan.lastGroupSize,
                  " patches; groups need at least 1 (groupSize at least ",
                  parameters.groupSize - plan.lastGroupSize + 1, ")."));
    }

    // The per-key tables are indexed with 32-bit ints.
    if (plan.tableSlots > kIntMax) {
      // The per-key figure in the message is the total slot count divided by keyCount.
      refuse("tooLarge", text("The search-window and group tables would hold ", plan.tableSlots,
                              " slots (", plan.keyCount, " keys of ",
                              plan.tableSlots / plan.keyCount, "), above the limit of ", kIntMax,
                              "."));
    }
  }

  // The element count was bounded by kIntMax above. The full scan of the data runs last, after
  // every cheaper check.
  const size_t count = static_cast<size_t>(dims[0]) * dims[1] * dims[2];
  if (singlePrecision) {
    checkFinite<float>(qaGetData(cube), count, dims);
  } else {
    checkFinite<double>(qaGetData(cube), count, dims);
  }
  return args;
}

}  // namespace cubeclean
