// One read of a checkpoint variable through the checkpoint core (reader,
// readVariable, makeValuesArray) in this process, checksums verified unless
// --unverified is given; prints the wall-clock and CPU seconds taken.  Run
// by checkpoint_bench in a fresh process per measurement, so that the
// process's peak memory is this read's.
//
// Usage: checkpoint_bench_core INDEX_PATH NODE [--unverified]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "graphport/checkpoint/checkpoint_reader.h"
#include "graphport/checkpoint/values_array.h"
#include "stopwatch.h"

int main(int argc, char** argv) {
  const bool unverified = argc == 4 && std::strcmp(argv[3], "--unverified") == 0;
  if (argc != 3 && !unverified) {
    std::fprintf(stderr, "usage: %s INDEX_PATH NODE [--unverified]\n", argv[0]);
    return 2;
  }
  const Stopwatch stopwatch;
  graphport::CheckpointReader reader(argv[1], graphport::CheckpointReaderOptions{!unverified});
  graphport::TensorData tensor;
  if (!reader.readVariable(std::atoi(argv[2]), tensor)) return 1;
  const velmar::data::Array values = graphport::makeValuesArray(tensor);
  stopwatch.print();
  return values.getNumberOfElements() == 0 ? 1 : 0;
}
