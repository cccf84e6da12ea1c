// One read of a checkpoint variable through the checkpoint core (reader,
// readVariable, makeValuesArray) in this process, checksums verified unless
// --unverified is given; prints the seconds taken.  Run by checkpoint_bench
// in a fresh process per measurement, so that the process's peak memory is
// this read's.
//
// Usage: checkpoint_bench_core INDEX_PATH NODE [--unverified]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "graphport/checkpoint/checkpoint_reader.h"
#include "graphport/checkpoint/values_array.h"

int main(int argc, char** argv) {
  const bool unverified = argc == 4 && std::strcmp(argv[3], "--unverified") == 0;
  if (argc != 3 && !unverified) {
    std::fprintf(stderr, "usage: %s INDEX_PATH NODE [--unverified]\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  graphport::CheckpointReader reader(argv[1], graphport::CheckpointReaderOptions{!unverified});
  graphport::TensorData tensor;
  if (!reader.readVariable(std::atoi(argv[2]), tensor)) return 1;
  const velmar::data::Array values = graphport::makeValuesArray(tensor);
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  std::printf("%.6f %zu\n", seconds.count(), values.getNumberOfElements());
  return 0;
}
