/*
 * Reads saved_model.pb into a dynamic tensorflow.SavedModel message and turns it into plain
 * signature structs, which are then printed as a text table or as JSON. The whole message can also
 * be printed as JSON through graphport. Map fields are sorted by key on the way in, so both
 * printed forms come out in a fixed order whatever order the file holds.
 */
#include "tfinspect/saved_model.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "graphport/json_printer.h"
#include "tfinspect/dtypes.h"
#include "tfinspect/error.h"
#include "tfinspect/json_text.h"
#include "tfinspect/locate.h"
#include "tfinspect/schema.h"

namespace tfinspect {
namespace {

std::unique_ptr<Message> parseSavedModel(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  auto model = newMessage("tensorflow.SavedModel", Strings::kUtf8);
  // A missing file, a read error and bytes that are not a SavedModel all give the same
  // kBadSavedModel error.
  if (!in || !model->ParseFromIstream(&in)) {
    throw Error(ErrorId::kBadSavedModel, file + " is not a readable SavedModel");
  }
  return model;
}

// The entries of a map field, sorted by key.
std::vector<const Message*> sortedEntries(const Message& message, const char* field) {
  std::vector<const Message*> entries;
  for (int i = 0; i < repeatedSize(message, field); ++i) {
    entries.push_back(&repeatedMessage(message, field, i));
  }
  // Sorting makes the output independent of the order in which the entries were serialised.
  // std::sort is not stable, so entries with equal keys end up in no particular order.
  std::sort(entries.begin(), entries.end(), [](const Message* a, const Message* b) {
    return stringField(*a, "key") < stringField(*b, "key");
  });
  return entries;
}

std::vector<TensorSpec> tensorSpecs(const Message& signature, const char* field) {
  std::vector<TensorSpec> specs;
  for (const Message* entry : sortedEntries(signature, field)) {
    const Message& info = messageField(*entry, "value");
    TensorSpec spec;
    spec.key = stringField(*entry, "key");
    spec.name = stringField(info, "name");
    // The encoding depends only on which of the two fields is present; a TensorInfo with neither
    // set counts as dense, even when its name is empty.
    spec.encoding = hasField(info, "coo_sparse")         ? "coo_sparse"
                    : hasField(info, "composite_tensor") ? "composite"
                                                         : "dense";
    spec.dtype = dtypeName(static_cast<int32_t>(intField(info, "dtype")));
    const Message& shape = messageField(info, "tensor_shape");
    // When unknown_rank is set, spec.shape stays empty. Otherwise every dim is listed, and a shape
    // with no dims gives an empty vector for a scalar.
    if (intField(shape, "unknown_rank") == 0) {
      std::vector<int64_t> dims;
      for (int d = 0; d < repeatedSize(shape, "dim"); ++d) {
        // Sizes below -1 are clamped to -1, so every unknown dimension reads as -1 whatever
        // negative value the file stored.
        dims.push_back(std::max<int64_t>(intField(repeatedMessage(shape, "dim", d), "size"), -1));
      }
      spec.shape = std::move(dims);
    }
    specs.push_back(std::move(spec));
  }
  return specs;
}

std::string shapeText(const std::optional<std::vector<int64_t>>& shape) {
  if (!shape) return "unknown rank";
  std::string text = "(";
  for (size_t d = 0; d < shape->size(); ++d) {
    if (d > 0) text += ", ";
    text += std::to_string((*shape)[d]);
  }
  // Follows Python tuple text: a scalar prints "()", one dimension prints "(5,)" and two print
  // "(2, 3)".
  return text + (shape->size() == 1 ? ",)" : ")");
}

std::string specsJson(const std::vector<TensorSpec>& specs) {
  std::string out = "[";
  for (size_t i = 0; i < specs.size(); ++i) {
    const TensorSpec& s = specs[i];
    if (i > 0) out += ',';
    // key and name come from the file and are escaped by jsonString; encoding and dtype are
    // written between quotes as they are.
    out += "{\"key\":" + jsonString(s.key) + ",\"name\":" + jsonString(s.name) +
           ",\"encoding\":\"" + s.encoding + "\",\"dtype\":\"" + s.dtype +
           "\",\"shape\":" + (s.shape ? jsonIntList(*s.shape) : "null") + "}";
  }
  return out + "]";
}

}  // namespace

SavedModelSignatures readSignatures(const std::string& path) {
  SavedModelSignatures result;
  result.path = locateSavedModel(path);
  // result.path is the located saved_model.pb, so later messages name that file rather than the
  // folder the caller gave.
  const auto model = parseSavedModel(result.path);
  // An empty file, or one cut after the schema version, parses as a
  // SavedModel without MetaGraphs; listing nothing would pass for a model
  // without signatures.
  if (repeatedSize(*model, "meta_graphs") == 0) {
    throw Error(ErrorId::kBadSavedModel,
                result.path + " holds no MetaGraph (an empty or truncated file)");
  }
  for (int m = 0; m < repeatedSize(*model, "meta_graphs"); ++m) {
    const Message& meta = repeatedMessage(*model, "meta_graphs", m);
    MetaGraphSignatures graph;
    const Message& info = messageField(meta, "meta_info_def");
    // Tags keep the file's order; only the signatures and their tensors are sorted.
    for (int t = 0; t < repeatedSize(info, "tags"); ++t) graph.tags.push_back(repeatedString(info, "tags", t));
    for (const Message* entry : sortedEntries(meta, "signature_def")) {
      const Message& def = messageField(*entry, "value");
      graph.signatures.push_back({stringField(*entry, "key"), stringField(def, "method_name"),
                                  tensorSpecs(def, "inputs"), tensorSpecs(def, "outputs")});
    }
    result.metaGraphs.push_back(std::move(graph));
  }
  return result;
}

std::string signaturesTable(const SavedModelSignatures& model) {
  std::ostringstream out;
  out << "SavedModel " << printable(model.path) << "\n";
  for (const MetaGraphSignatures& graph : model.metaGraphs) {
    std::string tags;
    // Names from the file go through printable before they reach the terminal, and a MetaGraph
    // without tags shows "(none)".
    for (const std::string& tag : graph.tags) tags += (tags.empty() ? "" : ", ") + printable(tag);
    out << "\nMetaGraph with tags: " << (tags.empty() ? "(none)" : tags) << "\n";
    if (graph.signatures.empty()) out << "  (no signatures)\n";
    for (const Signature& signature : graph.signatures) {
      out << "\n  signature '" << printable(signature.key) << "'  method: "
          << printable(signature.methodName) << "\n";
      for (const auto& [title, specs] : {std::pair{"inputs", &signature.inputs},
                                        std::pair{"outputs", &signature.outputs}}) {
        out << "    " << title << ":" << (specs->empty() ? " (none)" : "") << "\n";
        for (const TensorSpec& spec : *specs) {
          out << "      " << printable(spec.key) << "  dtype " << spec.dtype << "  shape "
              << shapeText(spec.shape) << "  name "
              << (spec.name.empty() ? "(" + spec.encoding + ")" : printable(spec.name)) << "\n";
        }
      }
    }
  }
  return out.str();
}

std::string signaturesJson(const SavedModelSignatures& model) {
  // Built by hand in the layout the header documents. An empty meta_graphs list never comes from
  // readSignatures, which refuses one.
  std::string out = "{\"saved_model\":" + jsonString(model.path) + ",\"meta_graphs\":[";
  for (size_t m = 0; m < model.metaGraphs.size(); ++m) {
    const MetaGraphSignatures& graph = model.metaGraphs[m];
    if (m > 0) out += ',';
    out += "{\"tags\":[";
    for (size_t t = 0; t < graph.tags.size(); ++t) out += (t > 0 ? "," : "") + jsonString(graph.tags[t]);
    out += "],\"signatures\":[";
    for (size_t s = 0; s < graph.signatures.size(); ++s) {
      const Signature& signature = graph.signatures[s];
      if (s > 0) out += ',';
      out += "{\"key\":" + jsonString(signature.key) +
             ",\"method_name\":" + jsonString(signature.methodName) +
             ",\"inputs\":" + specsJson(signature.inputs) +
             ",\"outputs\":" + specsJson(signature.outputs) + "}";
    }
    out += "]}";
  }
  return out + "]}";
}

std::string savedModelJsonText(const std::string& path, int indent) {
  const std::string file = locateSavedModel(path);
  const auto model = parseSavedModel(file);
  try {
    // The graphport printer may refuse a message it cannot express as JSON; that refusal becomes a
    // kBadSavedModel error naming the file.
    return indentJson(graphport::printJson(*model), indent);
  } catch (const graphport::JsonPrintError& error) {
    throw Error(ErrorId::kBadSavedModel,
                file + " cannot be written as JSON: " + std::string(error.what()));
  }
}

}  // namespace tfinspect
