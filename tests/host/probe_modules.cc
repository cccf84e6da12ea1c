// Small modules that exercise the loader: each behaviour is chosen by the
// text of input 0.  Built three times: a classic entry, an object entry, and
// a module that claims another array interface version.
#include <stdexcept>
#include <string>

#include "velmar/module/qex.h"

#if defined(PROBE_OBJECT_ENTRY)
#include "velmar/module/message_id.h"
#include "velmar/module/qex_function.h"

namespace {

class ProbeId : public velmar::qex::MessageIdentifier {
 public:
  // Passes an empty first argument and the two strings as they stand; the "msgid" command raises
  // this identifier so tests can see how the loader reports an identifier-based error.
  ProbeId() : MessageIdentifier({}, "vorn_cnn_kerasimporter:keras_importer", "SavedModelInvalid") {}
};

class ProbeFunction : public velmar::qex::Function {
 public:
  void operator()(velmar::qex::ArgumentList outputs, velmar::qex::ArgumentList inputs) override {
    // Input 0 must be a character array; a command that matches no branch returns without setting
    // any output.
    const std::string command = velmar::data::CharArray(inputs[0]).toAscii();
    velmar::data::ArrayFactory factory;
    if (command == "echo") {
      velmar::data::TypedArray<double> values(inputs[1]);
      // Copies input 1 element by element with its dimensions, so input 1 must hold doubles.
      outputs[0] = factory.createArray<double>(values.getDimensions(), values.begin(), values.end());
    } else if (command == "text") {
      outputs[0] = factory.createCharArray(velmar::data::CharArray(inputs[1]).toAscii());
    } else if (command == "scalar") {
      outputs[0] = factory.createScalar<uint64_t>(7);
      // Fills two outputs, so the caller has to ask for at least two results.
      outputs[1] = factory.createScalar<uint64_t>(8);
    } else if (command == "nonascii") {
      // The text holds bytes above 0x7F, so it cannot come back as plain ASCII.
      outputs[0] = factory.createCharArray("caf\xc3\xa9");
    } else if (command == "msgid") {
      velmar::engine::raiseMessageId(ProbeId());
    } else if (command == "std") {
      throw std::runtime_error("plain failure");
    } else if (command == "int") {
      // Throws an int, which is no std::exception, to test how the loader handles a foreign throw.
      throw 42;
    }
  }
};

}  // namespace

QEX_DEFINE_OBJECT_ENTRY(ProbeFunction)
QEX_DEFINE_API_VERSION()

#else
#include <cstring>

#include "velmar/module/classic_entry.h"

#if defined(PROBE_OTHER_API)
extern "C" QEX_EXPORT void qexfilerequiredapiversion(int* hostRelease, int* arrayApiVersion) {
  *hostRelease = QA_HOST_RELEASE;
  *arrayApiVersion = 0x07300000;
}
#else
QEX_DEFINE_API_VERSION()
#endif

namespace {

std::string commandOf(const qaArray* array) {
  std::string text;
  const auto* units = static_cast<const char16_t*>(qaGetData(array));
  // Each UTF-16 unit is narrowed to one char, so only ASCII commands compare as written.
  for (size_t i = 0; i < qaGetNumberOfElements(array); ++i) text.push_back(char(units[i]));
  return text;
}

}  // namespace

extern "C" QEX_EXPORT void qexFunction(int outputCount, qaArray* outputs[], int inputCount,
                                       const qaArray* inputs[]) {
  // With no inputs the command is empty, no branch matches and the outputs stay unset.
  const std::string command = inputCount > 0 ? commandOf(inputs[0]) : "";
  // Thrown outside runClassicEntry, so the exception leaves the C entry point unwrapped.
  if (command == "escape") throw std::runtime_error("escaped");  // an entry that misbehaves
  velmar::runClassicEntry("probe", [&] {
    if (command == "echo") {
      outputs[0] = qaDuplicateArray(inputs[1]);
    } else if (command == "two") {
      outputs[0] = qaCreateDoubleScalar(1);
      // Sets the second result only when the caller asked for two or more.
      if (outputCount > 1) outputs[1] = qaCreateDoubleScalar(2);
    } else if (command == "fail") {
      outputs[0] = qaCreateDoubleScalar(1);  // discarded with the error
      // The host prints this as "error: probe:failed: asked to fail".
      throw velmar::ModuleError("probe:failed", "asked to fail");
    }
  });
}
#endif
