// SavedModel files read into dynamic messages: the signatures of each
// MetaGraph, and the whole model as the module's JSON.  Stateless; any
// thread.
#ifndef TFINSPECT_SAVED_MODEL_H_
#define TFINSPECT_SAVED_MODEL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tfinspect {

struct TensorSpec {
  std::string key;   // the signature's name for it
  std::string name;  // graph tensor name; "" for a sparse or composite tensor
  std::string encoding;  // "dense", "coo_sparse" or "composite"
  std::string dtype;     // "DT_FLOAT"
  std::optional<std::vector<int64_t>> shape;  // -1 for an unknown dimension; none for unknown rank
};

struct Signature {
  std::string key;
  std::string methodName;
  std::vector<TensorSpec> inputs;   // sorted by key
  std::vector<TensorSpec> outputs;  // sorted by key
};

struct MetaGraphSignatures {
  std::vector<std::string> tags;
  std::vector<Signature> signatures;  // sorted by key
};

struct SavedModelSignatures {
  std::string path;  // the saved_model.pb read
  std::vector<MetaGraphSignatures> metaGraphs;
};

// The signatures of the SavedModel at `path` (folder or saved_model.pb).
// Throws Error(kNotFound) or Error(kBadSavedModel).
SavedModelSignatures readSignatures(const std::string& path);

std::string signaturesTable(const SavedModelSignatures& model);
// {"saved_model": path, "meta_graphs": [{"tags": [...], "signatures":
// [{"key", "method_name", "inputs": [{"key", "name", "encoding", "dtype",
// "shape"}...], "outputs": [...]}...]}...]}; "shape" is null for an
// unknown rank.
std::string signaturesJson(const SavedModelSignatures& model);

// The SavedModel as the JSON text the module's "saved_model" export
// writes, indented by `indent` spaces when positive.  Non-ASCII text is
// written as UTF-8.  Throws Error(kNotFound) or Error(kBadSavedModel).
std::string savedModelJsonText(const std::string& path, int indent);

}  // namespace tfinspect

#endif  // TFINSPECT_SAVED_MODEL_H_
