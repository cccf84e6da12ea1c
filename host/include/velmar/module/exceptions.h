// Exceptions of the module side: the object interface's exceptions and
// ModuleError, the error with an identifier that every module raises.  They
// live inside one module: the entry's adapter (or runClassicEntry) turns them
// into host errors before the call leaves the module, so none of them
// crosses a library boundary.  The host side has its own, host::HostError.
#ifndef VELMAR_MODULE_EXCEPTIONS_H_
#define VELMAR_MODULE_EXCEPTIONS_H_

#include <exception>
#include <string>
#include <utility>

namespace velmar {

// Base of the data-layer exceptions; carries a text and no identifier.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

namespace data {

// Raised when an Array is converted to a TypedArray of another class.
class TypeMismatchException : public Exception {
 public:
  TypeMismatchException() : Exception("Can't convert the Array to this TypedArray") {}
};

// Raised when text outside ASCII meets an ASCII-only conversion.
class NonAsciiCharInInputDataException : public Exception {
 public:
  NonAsciiCharInInputDataException()
      : Exception("Input data can only contain ASCII characters") {}
};

// Raised when the host cannot create an array (unknown class, no memory).
class ArrayCreationException : public Exception {
 public:
  ArrayCreationException() : Exception("The host could not create the array") {}
};

}  // namespace data

namespace engine {

// Errors of the host engine without an identifier.
class Exception : public velmar::Exception {
 public:
  using velmar::Exception::Exception;
};

// An engine error that carries an error identifier ("catalogue:key").
class VelmarException : public Exception {
 public:
  VelmarException(std::string identifier, std::string message)
      : Exception(std::move(message)), identifier_(std::move(identifier)) {}
  const std::string& identifier() const { return identifier_; }

 private:
  std::string identifier_;
};

}  // namespace engine

// The one error of a module's own: an identifier ("module:reason") and a
// message.  Object entries reach the caller through the adapter, classic
// entries through runClassicEntry; both report the identifier.
using ModuleError = engine::VelmarException;

}  // namespace velmar

#endif  // VELMAR_MODULE_EXCEPTIONS_H_
