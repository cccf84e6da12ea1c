// The host's message catalogue: texts of the message identifiers modules
// raise, keyed by catalogue name and key.
#include <string_view>

#include "velmar/qa.h"

namespace {

// One catalogue text; the views refer to literals, so entries stay valid for the whole run.
struct CatalogueEntry {
  std::string_view catalogue;
  std::string_view key;
  const char* text;
};

constexpr std::string_view kImporter = "vorn_cnn_kerasimporter:keras_importer";

constexpr CatalogueEntry kCatalogue[] = {
    {kImporter, "SavedModelInvalid",
     "The file is not a valid SavedModel or TensorFlow checkpoint, or it holds no variable "
     "at the requested node."},
    {kImporter, "UnsupportedVariableDataType",
     "The variable's data type is not supported: only float and double variables can be "
     "imported."},
};

}  // namespace

// Linear search of kCatalogue comparing both strings by content through string_view equality, not
// by pointer; a null argument or an unknown pair gives nullptr, so callers need their own fallback
// text.
extern "C" const char* qaCatalogueMessage(const char* catalogue, const char* key) {
  if (catalogue == nullptr || key == nullptr) return nullptr;
  for (const CatalogueEntry& entry : kCatalogue) {
    if (entry.catalogue == catalogue && entry.key == key) return entry.text;
  }
  return nullptr;
}
