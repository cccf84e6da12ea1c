// Writes the velmar-tf demo's SavedModel: a dense layer y = x W + b served
// under the tag "serve", whose checkpoint holds the kernel (float32), the
// bias (bfloat16), an optimizer slot for the kernel (float16), a step
// counter (int64) and an embedding table stored as two slices (a
// partitioned variable).
//
// Usage: write_demo_model FOLDER
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "graphport/checkpoint/testing/checkpoint_writer.h"

namespace {

using namespace graphport::testing;

// bfloat16: the upper 16 bits of a float32.
std::string bfloat16Bytes(const std::vector<float>& values) {
  std::vector<uint16_t> bits;
  for (float value : values) {
    uint32_t wide;
    // memcpy copies the float's bit pattern into an integer without breaking aliasing rules.
    std::memcpy(&wide, &value, 4);
    // Keeps the upper half and truncates instead of rounding; 0.5 and -2 have zero low bits, so
    // they are stored exactly.
    bits.push_back(static_cast<uint16_t>(wide >> 16));
  }
  return bytesOf(bits);
}

void writeCheckpoint(const std::string& indexPath) {
  CheckpointWriter writer;
  // Checkpoint keys follow the object path: dense/kernel is the child "kernel" of the root's child
  // "dense", and .ATTRIBUTES/VARIABLE_VALUE names its stored value.
  writer.addNode(R"(children { node_id: 1 local_name: "dense" }
                    children { node_id: 4 local_name: "optimizer" })");
  writer.addNode(R"(children { node_id: 2 local_name: "kernel" }
                    children { node_id: 3 local_name: "bias" })");
  // The kernel is 3 × 2, so it takes six floats; the signature's input of width 3 and output of
  // width 2 match this shape.
  writer.addVariable("dense/kernel/.ATTRIBUTES/VARIABLE_VALUE", kFloat, {3, 2},
                     bytesOf<float>({0.5f, -1, 2, 0.25f, -3, 1.5f}));
  writer.addVariable("dense/bias/.ATTRIBUTES/VARIABLE_VALUE", kBfloat16, {2},
                     bfloat16Bytes({0.5f, -2}));
  // The slot_variables entry ties slot "m" of the kernel object to the object numbered 5; its
  // value is stored under the kernel's .OPTIMIZER_SLOT/optimizer/m key.
  writer.addNode(R"(children { node_id: 6 local_name: "iter" }
                    slot_variables { original_variable_node_id: 2 slot_name: "m"
                                     slot_variable_node_id: 5 })");
  const uint16_t halfOnes[6] = {0x3c00, 0x3c00, 0x3c00, 0x3800, 0x3800, 0x3800};  // 1 and 0.5
  // The half-precision bits are written as raw bytes in host byte order.
  writer.addVariable("dense/kernel/.OPTIMIZER_SLOT/optimizer/m/.ATTRIBUTES/VARIABLE_VALUE", kHalf,
                     {3, 2}, std::string(reinterpret_cast<const char*>(halfOnes), sizeof halfOnes));
  // An empty shape makes the step counter a scalar.
  writer.addVariable("optimizer/iter/.ATTRIBUTES/VARIABLE_VALUE", kInt64, {},
                     bytesOf<int64_t>({1200}));
  // Rows 0-1 and 2-3 of a 4 x 3 table, stored apart.
  writer.addPartitionedVariable(
      "embedding", kFloat, {4, 3},
      {WrittenSlice{{0, 0}, {2, -1}, bytesOf<float>({0, 1, 2, 3, 4, 5})},
       WrittenSlice{{2, 0}, {2, -1}, bytesOf<float>({6, 7, 8, 9, 10, 11})}});
  writer.write(indexPath);
}

// Holds only the tag and the serving signature, with no graph; the tensor names in the signature
// point into a graph this file does not contain.
void writeSavedModel(const std::string& path) {
  const auto model = parseText("tensorflow.SavedModel", R"(
    saved_model_schema_version: 1
    meta_graphs {
      meta_info_def { tags: "serve" tensorflow_version: "2.14.0" }
      signature_def {
        key: "serving_default"
        value {
          method_name: "tensorflow/serving/predict"
          inputs { key: "x" value { name: "serving_default_x:0" dtype: DT_FLOAT
                                    tensor_shape { dim { size: -1 } dim { size: 3 } } } }
          outputs { key: "y" value { name: "StatefulPartitionedCall:0" dtype: DT_FLOAT
                                     tensor_shape { dim { size: -1 } dim { size: 2 } } } }
        }
      }
    })");
  // trunc replaces any existing saved_model.pb.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!model->SerializeToOstream(&out)) throw std::runtime_error("Cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  try {
    const std::filesystem::path folder = argv[1];
    // Creates the folder and its variables subfolder, and does nothing if they already exist.
    std::filesystem::create_directories(folder / "variables");
    // Writes the checkpoint index under variables/, then saved_model.pb in the folder itself.
    writeCheckpoint((folder / "variables" / "variables.index").string());
    writeSavedModel((folder / "saved_model.pb").string());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "write_demo_model: %s\n", e.what());
    return 1;
  }
  std::printf("wrote the SavedModel %s: a dense layer 3 -> 2 with its optimizer state\n", argv[1]);
  return 0;
}
