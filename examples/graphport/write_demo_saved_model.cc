// Writes the demo SavedModel: y = 0.5 * x + 2 as a graph of five nodes,
// served under the tag "serve" with one signature, and an object graph
// holding the two variables.
//
// Usage: write_demo_saved_model PATH
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

#include "tensorflow/core/protobuf/saved_model.pb.h"

namespace {

// A float node; `typeAttr` names the attribute that holds its element type.
tensorflow::NodeDef* addNode(tensorflow::GraphDef* graph, const char* name, const char* op,
                             const char* typeAttr = "T") {
  // Every node gets a float element type under `typeAttr`: "T" for Mul and AddV2, "dtype" for
  // Placeholder and Const.
  tensorflow::NodeDef* node = graph->add_node();
  node->set_name(name);
  node->set_op(op);
  (*node->mutable_attr())[typeAttr].set_type(tensorflow::DT_FLOAT);
  return node;
}

void addScalarConstant(tensorflow::GraphDef* graph, const char* name, float value) {
  tensorflow::NodeDef* node = addNode(graph, name, "Const", "dtype");
  // The map's operator[] creates the "value" attribute, which holds the constant's tensor.
  tensorflow::TensorProto* tensor = (*node->mutable_attr())["value"].mutable_tensor();
  tensor->set_dtype(tensorflow::DT_FLOAT);
  // A shape with no dimensions makes the tensor a scalar, so its single float_val is the whole
  // value.
  tensor->mutable_tensor_shape();
  tensor->add_float_val(value);
}

// Builds the whole SavedModel in memory; main only serializes it.
tensorflow::SavedModel demoModel() {
  tensorflow::SavedModel model;
  model.set_saved_model_schema_version(1);
  tensorflow::MetaGraphDef* meta = model.add_meta_graphs();
  meta->mutable_meta_info_def()->add_tags("serve");
  meta->mutable_meta_info_def()->set_tensorflow_version("2.14.0");

  tensorflow::GraphDef* graph = meta->mutable_graph_def();
  graph->mutable_versions()->set_producer(1395);
  // Inputs name other nodes by name, so mul reads a and x, and y reads mul and b, giving y = 0.5 *
  // x + 2.
  addNode(graph, "x", "Placeholder", "dtype");
  addScalarConstant(graph, "a", 0.5f);
  addScalarConstant(graph, "b", 2.0f);
  tensorflow::NodeDef* mul = addNode(graph, "mul", "Mul");
  mul->add_input("a");
  mul->add_input("x");
  tensorflow::NodeDef* y = addNode(graph, "y", "AddV2");
  y->add_input("mul");
  y->add_input("b");

  // operator[] creates the "serving_default" signature inside the meta graph.
  tensorflow::SignatureDef& signature = (*meta->mutable_signature_def())["serving_default"];
  signature.set_method_name("tensorflow/serving/predict");
  // Input x and output y are filled in the same way, each bound to the first output of the node
  // with the same name.
  for (auto [map, name] : {std::pair{signature.mutable_inputs(), "x"},
                           std::pair{signature.mutable_outputs(), "y"}}) {
    tensorflow::TensorInfo& info = (*map)[name];
    info.set_name(std::string(name) + ":0");
    info.set_dtype(tensorflow::DT_FLOAT);
    // One dimension of size -1: a vector of any length.
    info.mutable_tensor_shape()->add_dim()->set_size(-1);
  }

  tensorflow::SavedObjectGraph* objects = meta->mutable_object_graph_def();
  // Node 0 of the object graph is the root; each pass of the loop adds a child reference and then
  // the variable node it points to.
  tensorflow::SavedObject* root = objects->add_nodes();
  root->mutable_user_object()->set_identifier("_generic_user_object");
  for (const char* name : {"a", "b"}) {
    auto* child = root->add_children();
    // The id is read before add_nodes runs, so it is the index the next node takes: a gets 1 and b
    // gets 2.
    child->set_node_id(objects->nodes_size());
    child->set_local_name(name);
    tensorflow::SavedVariable* variable = objects->add_nodes()->mutable_variable();
    variable->set_dtype(tensorflow::DT_FLOAT);
    variable->set_name(name);
    variable->set_trainable(true);
  }
  return model;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PATH\n", argv[0]);
    return 2;
  }
  std::ofstream file(argv[1], std::ios::binary);
  // A stream that could not be opened, or failed during serialization or flush, is reported the
  // same way and gives exit code 1.
  if (!demoModel().SerializeToOstream(&file) || !file.flush()) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
