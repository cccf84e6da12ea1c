// The in-memory sumfit pixel rate on a scene's first lines: the pixels are
// read into memory first, then one sumfit call over all of them is timed
// (fastest of three; wall and process CPU time).  The reference for
// velmar-scene unmix's rate in scene_unmix_bench.py.
//
//   unmix_rate SCENE LIBRARY.csv LINES
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "scene/endmember_library.h"
#include "scene/scene_reader.h"
#include "velmar/host_arrays.h"
#include "velmar/module_loader.h"

namespace {

double cpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmar::scene;
  using velmar::ArrayPtr;
  if (argc != 4) {
    std::fprintf(stderr, "usage: unmix_rate SCENE LIBRARY.csv LINES\n");
    return 2;
  }
  auto scene = SceneReader::open(argv[1]);
  const SceneMetadata& m = scene->metadata();
  const BandMatch match = matchBands(readEndmembers(argv[2]),
                                     wavelengthsInNanometres(m.wavelengths, m.wavelengthUnits),
                                     m.goodBands);
  const int lines = std::min(std::atoi(argv[3]), m.rows);
  const size_t L = match.sceneBands.size(), p = match.endmembers.size() / L;
  const size_t pixels = static_cast<size_t>(lines) * m.cols;
  ArrayPtr B = velmar::host::makeArray<double>({L, pixels});
  std::vector<uint8_t> valid;
  scene->read({0, 0, lines, m.cols}, match.sceneBands, Layout::kPixels,
              static_cast<double*>(qaGetData(B.get())), valid);
  ArrayPtr E = velmar::host::makeArray<double>({L, p}, match.endmembers);
  auto sumfit = velmar::host::Module::load(velmar::host::Module::locate("sumfit", VELMAR_MODULE_DIR));
  double bestWall = 1e30, bestCpu = 1e30;
  for (int run = 0; run < 3; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = cpuSeconds();
    sumfit->call(1, {E.get(), B.get()});
    bestCpu = std::min(bestCpu, cpuSeconds() - cpuStart);
    bestWall = std::min(bestWall,
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("%zu %.6f %.6f\n", pixels, bestWall, bestCpu);
  return 0;
}
