#include "cubeclean/argument_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

#include "cubeclean/block_matching.h"
#include "cubeclean/ngmeet.h"
#include "velmar/module/classic_entry.h"

namespace cubeclean {

namespace {

constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();
constexpr int kInputCount = 10;

template <class... Parts>
std::string text(const Parts&... parts) {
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

  std::string label() const { return text(name, " (input ", input + 1, ")"); }
};

// The parameter's value as a double: a real numeric or logical array that is
// not empty.  Finiteness is checked by the callers.
double readValue(const qaArray* inputs[], const Parameter& parameter) {
  const qaArray* array = inputs[parameter.input];
  const qaClassID classId = qaGetClassID(array);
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
  if (!std::isfinite(value)) {
    refuse(parameter.reason, text(parameter.label(), " must be finite; it is ", value, "."));
  }
  const double truncated = std::trunc(value);
  if (truncated < static_cast<double>(low)) {
    refuse(parameter.reason, text(parameter.label(), " must be at least ", low, "; it is ",
                                  value, "."));
  }
  if (truncated > static_cast<double>(high)) {
    refuse(parameter.reason, text(parameter.label(), " must be at most ", highText, "; it is ",
                                  value, "."));
  }
  return static_cast<int>(truncated);
}

// A real parameter, finite in the working precision.
double readReal(const qaArray* inputs[], const Parameter& parameter, bool singlePrecision) {
  const double value = readValue(inputs, parameter);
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
  const T* bad = std::find_if(values, values + count, [](T v) { return !std::isfinite(v); });
  if (bad == values + count) return;
  const size_t index = static_cast<size_t>(bad - values);
  const size_t m = dims[0];
  const size_t mn = m * dims[1];
  refuse("nonFiniteCube",
         text("The cube holds ", *bad, " at row ", index % m + 1, ", column ",
              index % mn / m + 1, ", band ", index / mn + 1, "; every value must be finite."));
}

}  // namespace

DenoiseArguments readDenoiseArguments(int outputCount, int inputCount, const qaArray* inputs[]) {
  if (inputCount < kInputCount) {
    refuse("tooFewInputs", text("cubeclean takes ", kInputCount,
                                " inputs (the cube and nine parameters); it was given ",
                                inputCount, "."));
  }
  if (outputCount > 1) {
    refuse("tooManyOutputs",
           text("cubeclean returns one result; ", outputCount, " were requested."));
  }

  DenoiseArguments args{};
  const qaArray* cube = inputs[0];
  args.cube = cube;
  const qaClassID classId = qaGetClassID(cube);
  if (classId != qaDOUBLE_CLASS && classId != qaSINGLE_CLASS) {
    refuse("badCubeClass", text("The cube (input 1) must be of class double or single; it is of "
                                "class ", qaGetClassName(cube), "."));
  }
  if (qaIsComplex(cube)) refuse("complexCube", "The cube (input 1) must be real; it is complex.");
  args.singlePrecision = classId == qaSINGLE_CLASS;
  const size_t rank = qaGetNumberOfDimensions(cube);
  const size_t* shape = qaGetDimensions(cube);
  if (rank > 3) {
    refuse("badCubeDimensions", text("The cube (input 1) must have three dimensions (M x N x B); "
                                     "it has ", rank, "."));
  }
  const size_t sizes[3] = {shape[0], shape[1], rank == 3 ? shape[2] : 1};
  if (sizes[0] == 0 || sizes[1] == 0 || sizes[2] == 0) {
    refuse("emptyCube", text("The cube (input 1) is empty (", sizes[0], " x ", sizes[1], " x ",
                             sizes[2], ")."));
  }
  const double elements = static_cast<double>(sizes[0]) * sizes[1] * sizes[2];
  if (elements > static_cast<double>(kIntMax)) {
    refuse("tooLarge", text("The cube (input 1) has ", elements, " elements, above the limit of ",
                            kIntMax, "."));
  }
  for (int d = 0; d < 3; ++d) args.dims[d] = static_cast<int>(sizes[d]);
  const int m = args.dims[0];
  const int n = args.dims[1];
  const int bands = args.dims[2];
  const int64_t pixels = static_cast<int64_t>(m) * n;

  const int smallerSide = std::min(m, n);
  args.patchSize = readInteger(inputs, {1, "patchSize", "badPatchSize"}, 1, smallerSide,
                               text("min(M, N) = ", smallerSide));
  args.searchRadius = readInteger(inputs, {2, "searchRadius", "badSearchRadius"}, 0, kIntMax,
                                  text(kIntMax));
  args.gridStep = readInteger(inputs, {3, "gridStep", "badGridStep"}, 1, kIntMax, text(kIntMax));
  args.iterations = readInteger(inputs, {4, "iterations", "badIterations"}, 0, kIntMax,
                                text(kIntMax));
  const Parameter rankParameter{5, "subspaceRank", "badSubspaceRank"};
  args.subspaceRank = readInteger(inputs, rankParameter, -kIntMax - 1, kIntMax, text(kIntMax));
  const Parameter groupParameter{6, "groupSize", "badGroupSize"};
  args.groupSize = readInteger(inputs, groupParameter, -kIntMax - 1, kIntMax, text(kIntMax));
  args.noiseSigma = readReal(inputs, {7, "noiseSigma", "badNoiseSigma"}, args.singlePrecision);
  args.weightConst = readReal(inputs, {8, "weightConst", "badWeightConst"}, args.singlePrecision);
  args.noiseScale = readReal(inputs, {9, "noiseScale", "badNoiseScale"}, args.singlePrecision);

  if (args.iterations > 0) {
    const int64_t last = args.iterations - 1;
    // Ranks grow, so the first must be at least 1 and the last within the
    // spectral space.
    const int64_t rankLimit = std::min<int64_t>(bands, pixels);
    const int64_t lastRank = passRank(args.subspaceRank, last);
    if (args.subspaceRank < 1) {
      refuse(rankParameter.reason, text(rankParameter.label(), " must be at least 1; it is ",
                                        args.subspaceRank, "."));
    }
    if (lastRank > rankLimit) {
      refuse(rankParameter.reason,
             text("With ", args.iterations, " iterations the subspace rank grows to ", lastRank,
                  " (subspaceRank ", args.subspaceRank, " + ", lastRank - args.subspaceRank,
                  "), above min(B, M*N) = ", rankLimit, "."));
    }

    // Group sizes shrink: the first must fit the smallest search window
    // (that of a corner key), the last must keep one patch.
    const int mp = m - args.patchSize + 1;
    const int np = n - args.patchSize + 1;
    const int64_t radius = args.searchRadius;
    const int64_t smallestWindow =
        (std::min<int64_t>(radius, mp - 1) + 1) * (std::min<int64_t>(radius, np - 1) + 1);
    const int64_t firstGroup = passGroupSize(args.groupSize, 0);
    const int64_t lastGroup = passGroupSize(args.groupSize, last);
    if (firstGroup > smallestWindow) {
      refuse(groupParameter.reason,
             text("groupSize ", args.groupSize, " gives groups of ", firstGroup,
                  " patches, above the smallest search window of ", smallestWindow,
                  " patches (groupSize at most ", smallestWindow + 10, ")."));
    }
    if (lastGroup < 1) {
      refuse(groupParameter.reason,
             text("With ", args.iterations, " iterations groupSize ", args.groupSize,
                  " shrinks to ", lastGroup, " patches; groups need at least 1 (groupSize at least ",
                  args.groupSize - lastGroup + 1, ")."));
    }

    // Every working buffer must be indexable with 32-bit ints.
    const int64_t patchCount = static_cast<int64_t>(mp) * np;
    const int64_t patchLength = static_cast<int64_t>(args.patchSize) * args.patchSize * lastRank;
    const int64_t keyCount = static_cast<int64_t>(keyGridLength(mp, args.gridStep)) *
                             keyGridLength(np, args.gridStep);
    const int64_t side = 2 * static_cast<int64_t>(effectiveSearchRadius(args.searchRadius, mp, np)) + 1;
    const double patchValues = static_cast<double>(patchCount) * static_cast<double>(patchLength);
    if (patchValues > static_cast<double>(kIntMax)) {
      refuse("tooLarge", text("The patch matrices would hold ", patchValues, " values (",
                              patchCount, " patches of ", patchLength,
                              "), above the limit of ", kIntMax, "."));
    }
    const int64_t slotsPerKey = std::max<int64_t>(side * side, args.groupSize);
    const double keySlots = static_cast<double>(keyCount) * static_cast<double>(slotsPerKey);
    if (keySlots > static_cast<double>(kIntMax)) {
      refuse("tooLarge", text("The search-window and group tables would hold ", keySlots,
                              " slots (", keyCount, " keys of ", slotsPerKey,
                              "), above the limit of ", kIntMax, "."));
    }
  }

  const size_t count = static_cast<size_t>(m) * n * bands;
  if (args.singlePrecision) {
    checkFinite<float>(qaGetData(cube), count, args.dims);
  } else {
    checkFinite<double>(qaGetData(cube), count, args.dims);
  }
  return args;
}

}  // namespace cubeclean
