// The "saved_model" export: a SavedModel file as the protocol-buffer
// library's proto3 JSON text.  Stateless; may be called from any thread.
#ifndef GRAPHPORT_SAVED_MODEL_JSON_H_
#define GRAPHPORT_SAVED_MODEL_JSON_H_

#include <string>

namespace graphport {

// Parses the SavedModel file at `path` (the file itself, used unchanged) and
// returns it as compact JSON with the schema's field names, primitive fields
// also when they hold their defaults, and enums by name.
//
// Raises SavedModelInvalid (qaErrMsgId) when the file cannot be opened or
// read, is no regular file (a folder, FIFO or device: refused before any
// read, so a FIFO never blocks) or is not a valid SavedModel encoding;
// throws std::runtime_error
// carrying the printer's reason when the model cannot be printed (an Any of
// unknown type or with a broken payload, Any payloads nested too deeply).
std::string savedModelJson(const std::string& path);

}  // namespace graphport

#endif  // GRAPHPORT_SAVED_MODEL_JSON_H_
