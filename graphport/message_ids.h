// The error identifiers of graphport and qaErrMsgId, which raises one of
// them as a host error whose text comes from the host's message catalogue.
#ifndef GRAPHPORT_MESSAGE_IDS_H_
#define GRAPHPORT_MESSAGE_IDS_H_

#include <type_traits>

#include "velmar/module/message_id.h"

namespace vorn_cnn_kerasimporter::keras_importer {

// The file is not a readable SavedModel, or the checkpoint variable asked
// for cannot be read.
class SavedModelInvalid : public velmar::qex::MessageIdentifier {
 public:
  SavedModelInvalid()
      : MessageIdentifier({}, "vorn_cnn_kerasimporter:keras_importer", "SavedModelInvalid") {}
};

// The checkpoint variable holds an element type other than float or double.
class UnsupportedVariableDataType : public velmar::qex::MessageIdentifier {
 public:
  UnsupportedVariableDataType()
      : MessageIdentifier({}, "vorn_cnn_kerasimporter:keras_importer",
                          "UnsupportedVariableDataType") {}
};

}  // namespace vorn_cnn_kerasimporter::keras_importer

// Raises `id` through the host's error path for message identifiers; never
// returns.  The exception reaches the object entry's adapter, which reports
// it with the identifier "catalogue:key" and the catalogue's text.
template <class T>
[[noreturn]] void qaErrMsgId(const T& id) {
  static_assert(std::is_base_of_v<velmar::qex::MessageIdentifier, T>,
                "qaErrMsgId takes a message identifier");
  velmar::engine::raiseMessageId(id);
}

#endif  // GRAPHPORT_MESSAGE_IDS_H_
