// A proto3 JSON printer over protobuf reflection, for the "saved_model"
// export.  It writes the text protobuf's own printer (util::BinaryToJsonString)
// writes with these options: compact, schema field names, primitive fields
// printed also when they hold their defaults, enums by name.  It exists
// because the library's printer, under the option that prints defaults,
// builds a tree of the whole message first: on a 40 MB model that costs
// about 2 GB and most of the time.
//
// Where it differs from the library, on purpose:
// - map entries come sorted by key (the library follows the encoding, whose
//   map order depends on a per-process hash seed);
// - an Any whose payload does not parse is an error (the library prints its
//   "@type" alone, dropping the content);
// - nesting is limited to 100 levels, the parser's own limit, counting Any
//   payloads (the library stops at 64);
// - a payload inside an Any inside an Any also gets its defaults printed.
//
// Stateless; may be called from any thread.
#ifndef GRAPHPORT_JSON_PRINTER_H_
#define GRAPHPORT_JSON_PRINTER_H_

#include <stdexcept>
#include <string>

#include <google/protobuf/message.h>

namespace graphport {

// Raised when a message cannot be printed: an Any whose type URL is missing,
// malformed or unknown, or whose payload does not parse; nesting beyond the
// limit.  The text says which.
class JsonPrintError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The JSON text of `message`.  Any payloads are resolved in the pool of
// `message`'s descriptor and built by its reflection's message factory.
std::string printJson(const google::protobuf::Message& message);

}  // namespace graphport

#endif  // GRAPHPORT_JSON_PRINTER_H_
