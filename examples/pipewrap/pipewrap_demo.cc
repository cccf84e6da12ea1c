// Runs strictpipe and quickpipe on a synthetic RGB image and prints what the
// reference and approximate pipelines give; writes the image and both
// uint8 results as PPM files.
//
//   pipewrap_demo MODULE_DIR OUTPUT_DIR
//
// Each call passes the image as array 1, a fine texture as array 2, zeros
// for the other arrays and the scalars offset 8, row step 0.5, column step
// 0.25 and band step 0, so both variants compute
//   result = image + 2 * texture + 8 + 0.5 * row + 0.25 * column
// (the test pipelines weight array k by k); they differ in precision only.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "velmar/host/host_arrays.h"
#include "velmar/host/module_loader.h"

namespace {

using velmar::host::ArrayPtr;
using velmar::host::HostError;
using velmar::host::Module;

// Every array passed to either module has these dimensions.
constexpr size_t kRows = 48, kColumns = 64, kBands = 3;
const std::vector<size_t> kDims = {kRows, kColumns, kBands};
// Offset, row step, column step and band step, in the order the modules take them.
constexpr std::array<double, 4> kScalars = {8, 0.5, 0.25, 0};

// inputCount is the number of inputs and arraysBeforeScalars the slot where the four scalars
// begin; with 25 and 20, slots 0–19 are arrays, 20–23 scalars and 24 an array again.
struct Wrapper {
  const char* name;
  const char* prefix;
  int inputCount;
  int arraysBeforeScalars;
  std::unique_ptr<Module> module;
};

// Column-major RGB values in [0, 255]: a colour gradient with a bright disc.
std::vector<double> syntheticImage() {
  std::vector<double> image(kRows * kColumns * kBands);
  for (size_t b = 0; b < kBands; ++b) {
    for (size_t c = 0; c < kColumns; ++c) {
      for (size_t r = 0; r < kRows; ++r) {
        // The disc is centred on row 24, column 40 with radius 12.
        const double dr = r - 24.0, dc = c - 40.0;
        const bool disc = dr * dr + dc * dc < 12.0 * 12.0;
        // Outside the disc, band 0 rises by 3 per column, band 1 by 4 per row and band 2 stays at
        // 90; inside, the bands read 230, 210 and 190.
        const double gradient = b == 0 ? 3.0 * c : b == 1 ? 4.0 * r : 90.0;
        // Column-major index: row first, then column, then band.
        image[r + kRows * (c + kColumns * b)] = disc ? 230.0 - 20.0 * b : gradient + 0.37;
      }
    }
  }
  return image;
}

// A checkerboard of 0 and 3, one pixel per square.
std::vector<double> texture() {
  std::vector<double> values(kRows * kColumns * kBands);
  for (size_t i = 0; i < values.size(); ++i) {
    // Row and column are recovered from the linear column-major index, so every band repeats the
    // same checkerboard.
    const size_t r = i % kRows, c = (i / kRows) % kColumns;
    values[i] = (r + c) % 2 == 0 ? 3.0 : 0.0;
  }
  return values;
}

template <class T>
ArrayPtr arrayOf(const std::vector<double>& values) {
  // For integer T, static_cast drops the fraction, so 12.37 becomes 12 in the uint8 runs.
  std::vector<T> converted(values.size());
  std::transform(values.begin(), values.end(), converted.begin(),
                 [](double v) { return static_cast<T>(v); });
  return velmar::host::makeArray<T>(kDims, converted);
}

template <class T>
std::vector<double> run(Wrapper& wrapper, const std::vector<double>& image) {
  std::vector<ArrayPtr> inputs(wrapper.inputCount);
  for (int i = 0; i < wrapper.inputCount; ++i) {
    // The slot's position relative to the first scalar slot; only positions 0 to 3 take scalars.
    const int scalar = i - wrapper.arraysBeforeScalars;
    if (scalar >= 0 && scalar < 4) {
      inputs[i] = velmar::host::makeScalar(kScalars[scalar]);
    } else {
      // Slot 0 takes the image and slot 1 the texture; every other array slot gets zeros, each
      // converted to T.
      inputs[i] = i == 0   ? arrayOf<T>(image)
                  : i == 1 ? arrayOf<T>(texture())
                           : arrayOf<T>(std::vector<double>(image.size(), 0));
    }
  }
  // Only the first result is read; it is widened to double so both element types share one
  // comparison and printing path.
  const auto results = wrapper.module->call(1, velmar::host::pointers(inputs));
  const std::vector<T> values = velmar::host::elements<T>(results[0].get());
  return std::vector<double>(values.begin(), values.end());
}

void writePpm(const std::string& path, const std::vector<double>& values) {
  std::ofstream out(path, std::ios::binary);
  // Binary PPM: width, then height, then the maximum 255, then one byte per channel, row by row
  // with interleaved RGB.
  out << "P6\n" << kColumns << " " << kRows << "\n255\n";
  for (size_t r = 0; r < kRows; ++r) {
    for (size_t c = 0; c < kColumns; ++c) {
      for (size_t b = 0; b < kBands; ++b) {
        // Values are clamped to [0, 255] and then truncated, so 255.9 is written as 255.
        const double v = std::clamp(values[r + kRows * (c + kColumns * b)], 0.0, 255.0);
        out.put(static_cast<char>(static_cast<uint8_t>(v)));
      }
    }
  }
}

void printRow(const Wrapper& wrapper, const char* className, const std::vector<double>& v) {
  const auto [low, high] = std::minmax_element(v.begin(), v.end());
  // The entry is the prefix plus the class, for example "ref_double"; the buffers column shows
  // arraysBeforeScalars + 2, which is 22 for strictpipe and 20 for quickpipe.
  std::printf("  %-11s %-15s %7d  %-7s %10.4f %10.4f %12.6f\n", wrapper.name,
              (std::string(wrapper.prefix) + className).c_str(), wrapper.arraysBeforeScalars + 2,
              className, *low, *high, std::accumulate(v.begin(), v.end(), 0.0) / v.size());
}

double largestDifference(const std::vector<double>& a, const std::vector<double>& b) {
  double largest = 0;
  // Largest absolute element difference; 0 when the two results are identical.
  for (size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::abs(a[i] - b[i]));
  return largest;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pipewrap_demo MODULE_DIR OUTPUT_DIR\n");
    return 2;
  }
  const std::string moduleDir = argv[1], outputDir = argv[2];
  try {
    Wrapper wrappers[] = {{"strictpipe", "ref_", 25, 20, nullptr},
                          {"quickpipe", "approx_", 23, 18, nullptr}};
    // Both modules load before any computation, so a missing library stops the demo before the
    // table is printed.
    for (Wrapper& wrapper : wrappers) {
      wrapper.module = Module::load(moduleDir + "/" + wrapper.name + ".so");
    }

    const std::vector<double> image = syntheticImage();
    std::printf("Image: %zu x %zu x %zu synthetic RGB (gradient and disc), texture: checkerboard\n",
                kRows, kColumns, kBands);
    std::printf("Each variant computes image + 2*texture + 8 + 0.5*row + 0.25*column.\n\n");
    std::printf("  %-11s %-15s %7s  %-7s %10s %10s %12s\n", "module", "entry", "buffers", "class",
                "min", "max", "mean");

    std::vector<double> doubles[2], bytes[2];
    for (int w = 0; w < 2; ++w) {
      doubles[w] = run<double>(wrappers[w], image);
      printRow(wrappers[w], "double", doubles[w]);
    }
    for (int w = 0; w < 2; ++w) {
      bytes[w] = run<uint8_t>(wrappers[w], image);
      printRow(wrappers[w], "uint8", bytes[w]);
    }
    std::printf("\n  double: largest |strictpipe - quickpipe| = %.3g (quickpipe sums in single "
                "precision)\n", largestDifference(doubles[0], doubles[1]));
    std::printf("  uint8:  largest |strictpipe - quickpipe| = %.3g (integer data: both exact; "
                "sums above 255 saturate)\n", largestDifference(bytes[0], bytes[1]));

    // Only a HostError is caught and printed here, so the demo still writes its files; any other
    // exception goes to the outer handler.
    try {
      run<int32_t>(wrappers[0], image);
    } catch (const HostError& e) {
      std::printf("\n  int32 image: %s: %s\n", e.identifier().c_str(), e.what());
    }

    // Flooring the non-negative input matches the truncation the uint8 runs apply to their inputs.
    std::vector<double> shownImage(image.size());
    std::transform(image.begin(), image.end(), shownImage.begin(),
                   [](double v) { return std::floor(v); });
    writePpm(outputDir + "/input.ppm", shownImage);
    // The uint8 results are written, not the double ones.
    writePpm(outputDir + "/strictpipe.ppm", bytes[0]);
    writePpm(outputDir + "/quickpipe.ppm", bytes[1]);
    std::printf("\nWrote input.ppm, strictpipe.ppm and quickpipe.ppm to %s\n", outputDir.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pipewrap_demo: %s\n", e.what());
    return 1;
  }
  return 0;
}
