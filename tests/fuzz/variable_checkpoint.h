// The checkpoint behind the variable-read fuzz target: two variables ("a", a
// float vector, and "b", a double scalar) and a node that is no variable,
// with the object graph stored first.  The target then replaces b's entry
// and appends its own bytes to the shard; the seed generator builds the same
// layout to know where those bytes start.
#ifndef VELMAR_TESTS_FUZZ_VARIABLE_CHECKPOINT_H_
#define VELMAR_TESTS_FUZZ_VARIABLE_CHECKPOINT_H_

#include "graphport/checkpoint/testing/checkpoint_writer.h"

inline graphport::testing::CheckpointWriter variableCheckpoint() {
  using namespace graphport::testing;
  CheckpointWriter writer;
  writer.addVariable("a", kFloat, {2}, bytesOf<float>({1, 2}));
  writer.addVariable("b", kDouble, {}, bytesOf<double>({3}));
  writer.addNode("");
  writer.putObjectGraphTensor(writer.objectGraphTensor());
  return writer;
}

#endif  // VELMAR_TESTS_FUZZ_VARIABLE_CHECKPOINT_H_
