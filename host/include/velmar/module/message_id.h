// Message identifiers: errors whose text comes from the host's message
// catalogue.  A module derives one value type per identifier from
// MessageIdentifier and raises it with raiseMessageId.
#ifndef VELMAR_MODULE_MESSAGE_ID_H_
#define VELMAR_MODULE_MESSAGE_ID_H_

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "velmar/module/exceptions.h"
#include "velmar/module/host_entry.h"
#include "velmar/qa.h"

namespace velmar::qex {

// Base of the identifier value types: message arguments, catalogue name and
// key.  The error identifier is "catalogue:key".
class MessageIdentifier {
 public:
  using Argument = std::variant<int64_t, std::string, std::u16string>;

  MessageIdentifier(std::vector<Argument> arguments, std::string catalogue, std::string key)
      : arguments_(std::move(arguments)), catalogue_(std::move(catalogue)), key_(std::move(key)) {}

  const std::vector<Argument>& arguments() const { return arguments_; }
  const std::string& catalogue() const { return catalogue_; }
  const std::string& key() const { return key_; }
  std::string errorIdentifier() const { return catalogue_ + ":" + key_; }

 private:
  std::vector<Argument> arguments_;
  std::string catalogue_;
  std::string key_;
};

}  // namespace velmar::qex

namespace velmar::engine {

// The engine error raised for a message identifier; keeps a copy of it.
class MessageIdException : public VelmarException {
 public:
  MessageIdException(const qex::MessageIdentifier& id, std::string message)
      : VelmarException(id.errorIdentifier(), std::move(message)), id_(id) {}
  const qex::MessageIdentifier& messageIdentifier() const { return id_; }

 private:
  qex::MessageIdentifier id_;
};

// The host's error path for identifiers: looks the text up in the catalogue
// and raises the error.
[[noreturn]] inline void raiseMessageId(const qex::MessageIdentifier& id) {
  const char* text = VELMAR_HOST_ENTRY(qaEP_CATALOGUE_MESSAGE, qaCatalogueMessage)(
      id.catalogue().c_str(), id.key().c_str());
  throw MessageIdException(id, text != nullptr ? text : id.errorIdentifier());
}

}  // namespace velmar::engine

#endif  // VELMAR_MODULE_MESSAGE_ID_H_
