// Writes the demo checkpoint: an object graph whose root has a dense layer
// (kernel and bias), a scalar, a small cube and an int64 step counter, with
// their values in two data shards.  Prints what each node holds.
//
// Usage: write_demo_checkpoint INDEX_PATH
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "graphport/checkpoint/testing/checkpoint_writer.h"

// The exit status is 2 for a wrong argument count, 1 when any writer step throws, and 0 only after
// the summary below has been printed.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s INDEX_PATH\n", argv[0]);
    return 2;
  }
  using namespace graphport::testing;
  try {
    CheckpointWriter writer(2);
    // Root node first, then the dense node; the summary lists them as nodes 0 and 1, and the
    // node_id values here name nodes 1 and 4 to 6, and 2 and 3 below.
    writer.addNode(R"(children { node_id: 1 local_name: "dense" }
                      children { node_id: 4 local_name: "scale" }
                      children { node_id: 5 local_name: "cube" }
                      children { node_id: 6 local_name: "step" })");
    writer.addNode(R"(children { node_id: 2 local_name: "kernel" }
                      children { node_id: 3 local_name: "bias" })");
    // Each key is the path of local names from the root (dense, then kernel) followed by
    // .ATTRIBUTES/VARIABLE_VALUE; shape {2, 3} holds the six floats 1 to 6.
    writer.addVariable("dense/kernel/.ATTRIBUTES/VARIABLE_VALUE", kFloat, {2, 3},
                       bytesOf<float>({1, 2, 3, 4, 5, 6}), 1);
    writer.addVariable("dense/bias/.ATTRIBUTES/VARIABLE_VALUE", kDouble, {3},
                       bytesOf<double>({0.25, -0.5, 1e-3}), 1);
    // An empty shape is a scalar, so exactly one value follows.
    writer.addVariable("scale/.ATTRIBUTES/VARIABLE_VALUE", kFloat, {}, bytesOf<float>({2.5f}), 0);
    // 24 values fill the {2, 3, 4} shape below, numbered 0 to 23.
    std::vector<float> cube(24);
    for (size_t i = 0; i < cube.size(); ++i) cube[i] = static_cast<float>(i);
    writer.addVariable("cube/.ATTRIBUTES/VARIABLE_VALUE", kFloat, {2, 3, 4}, bytesOf(cube), 1);
    writer.addVariable("step/.ATTRIBUTES/VARIABLE_VALUE", kInt64, {}, bytesOf<int64_t>({1000}), 0);
    writer.write(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "write_demo_checkpoint: %s\n", e.what());
    return 1;
  }
  // This text is fixed, not read back from the written file, so it must be kept in step with the
  // calls above.
  std::printf(
      "wrote %s (2 data shards); its object graph:\n"
      "  node 0  root (children dense, scale, cube, step)\n"
      "  node 1  dense (children kernel, bias)\n"
      "  node 2  dense/kernel  float  [2,3] = 1 2 3; 4 5 6\n"
      "  node 3  dense/bias    double [3]   = 0.25 -0.5 0.001\n"
      "  node 4  scale         float  []    = 2.5\n"
      "  node 5  cube          float  [2,3,4] = 0..23\n"
      "  node 6  step          int64  []    = 1000\n",
      argv[1]);
  return 0;
}
