// The object entry: a module's function object derives from
// velmar::qex::Function and QEX_DEFINE_OBJECT_ENTRY(Class) defines the three
// exports through which the host creates it, calls it and destroys it.
// Exceptions never leave the module: the adapter reports them to the host.
#ifndef VELMAR_MODULE_QEX_FUNCTION_H_
#define VELMAR_MODULE_QEX_FUNCTION_H_

#include <vector>

#include "velmar/module/array.h"
#include "velmar/module/exceptions.h"
#include "velmar/module/host_entry.h"
#include "velmar/module/qex.h"

namespace velmar::qex {

// A view of a sequence of arrays: the inputs, or the result slots with the
// number of results the caller asked for.
class ArgumentList {
 public:
  ArgumentList(data::Array* begin, data::Array* end, size_t requested)
      : begin_(begin), end_(end), requested_(requested) {}

  data::Array& operator[](int index) {
    if (index < 0 || static_cast<size_t>(index) + 1 > size()) {
      throw engine::Exception("ArgumentList index out of range.");
    }
    return begin_[index];
  }
  size_t size() const { return static_cast<size_t>(end_ - begin_); }
  size_t requested() const { return requested_; }
  data::Array* begin() { return begin_; }
  data::Array* end() { return end_; }

 private:
  data::Array* begin_;
  data::Array* end_;
  size_t requested_;
};

// Base of function objects.  Holds the host's implementation handle for its
// lifetime.
class Function {
 public:
  Function() : impl_(VELMAR_HOST_ENTRY(qaEP_FUNCTION_IMPL, qexGetFunctionImpl)()) {}
  Function(const Function&) = delete;
  Function& operator=(const Function&) = delete;
  virtual ~Function() {
    VELMAR_HOST_ENTRY(qaEP_DESTROY_FUNCTION_IMPL, qexDestroyFunctionImpl)(impl_);
  }
  virtual void operator()(ArgumentList /*outputs*/, ArgumentList /*inputs*/) {}

 private:
  void* impl_;
};

namespace detail {

// Reports the exception in flight through the sink, by the adapter's rule.
inline void reportCurrentException(const qexErrorSink* errors) {
  try {
    throw;
  } catch (const engine::VelmarException& e) {
    errors->raise(errors->context, e.what(), e.identifier().c_str());
  } catch (const std::exception& e) {  // velmar::Exception and the standard ones
    errors->raise(errors->context, e.what(), "");
  } catch (...) {
    errors->raise(errors->context, "Unknown exception thrown.", "");
  }
}

inline void callFunction(Function* function, int requestedCount, int slotCount, int inputCount,
                         const qaArray* const* inputs, const qexOutputSink* outputSink) {
  std::vector<data::Array> in;
  in.reserve(inputCount);
  for (int i = 0; i < inputCount; ++i) in.push_back(data::Array::borrow(inputs[i]));
  std::vector<data::Array> out(slotCount < 1 ? 1 : slotCount);
  (*function)(ArgumentList(out.data(), out.data() + out.size(), requestedCount),
              ArgumentList(in.data(), in.data() + in.size(), in.size()));
  std::vector<qaArray*> results;
  results.reserve(out.size());
  for (auto& array : out) {
    qaArray* result = array.releaseToHost();
    if (result == nullptr) {
      for (qaArray* done : results) VELMAR_HOST_ENTRY(qaEP_DESTROY, qaDestroyArray)(done);
      throw data::ArrayCreationException();
    }
    results.push_back(result);
  }
  outputSink->deliver(outputSink->context, static_cast<int>(results.size()), results.data());
}

}  // namespace detail
}  // namespace velmar::qex

// Defines qexCreateQexFunction, qexDestroyQexFunction and qexFunctionAdapter
// for the function-object class `FunctionClass`.
#define QEX_DEFINE_OBJECT_ENTRY(FunctionClass)                                                \
  extern "C" QEX_EXPORT void* qexCreateQexFunction(const qexErrorSink* errors) {             \
    try {                                                                                      \
      return new FunctionClass();                                                              \
    } catch (...) {                                                                            \
      ::velmar::qex::detail::reportCurrentException(errors);                                  \
      return nullptr;                                                                          \
    }                                                                                          \
  }                                                                                            \
  extern "C" QEX_EXPORT void qexDestroyQexFunction(void* function, const qexErrorSink* errors) { \
    try {                                                                                      \
      delete static_cast<::velmar::qex::Function*>(function);                                  \
    } catch (...) {                                                                            \
      ::velmar::qex::detail::reportCurrentException(errors);                                  \
    }                                                                                          \
  }                                                                                            \
  extern "C" QEX_EXPORT void qexFunctionAdapter(                                               \
      int requestedCount, int slotCount, int inputCount, const qaArray* const* inputs,         \
      void* function, const qexOutputSink* outputs, const qexErrorSink* errors) {              \
    try {                                                                                      \
      ::velmar::qex::detail::callFunction(static_cast<::velmar::qex::Function*>(function),     \
                                          requestedCount, slotCount, inputCount, inputs,       \
                                          outputs);                                            \
    } catch (...) {                                                                            \
      ::velmar::qex::detail::reportCurrentException(errors);                                  \
    }                                                                                          \
  }

#endif  // VELMAR_MODULE_QEX_FUNCTION_H_
