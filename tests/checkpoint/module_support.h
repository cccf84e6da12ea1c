// Calling graphport.so's "checkpoint" command through the real loader.
#ifndef TESTS_CHECKPOINT_MODULE_SUPPORT_H_
#define TESTS_CHECKPOINT_MODULE_SUPPORT_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "velmar/host/host_arrays.h"
#include "velmar/host/module_loader.h"

namespace graphport::testing {

inline constexpr char kSavedModelInvalid[] =
    "vorn_cnn_kerasimporter:keras_importer:SavedModelInvalid";
inline constexpr char kUnsupportedVariableDataType[] =
    "vorn_cnn_kerasimporter:keras_importer:UnsupportedVariableDataType";

// The module, loaded once for the test program.
inline velmar::host::Module& graphportModule() {
  static const std::unique_ptr<velmar::host::Module> module =
      velmar::host::Module::load(std::string(VELMAR_MODULE_DIR) + "/graphport.so");
  return *module;
}

// graphport("checkpoint", indexPath, node) with `outputCount` results.
inline std::vector<velmar::host::ArrayPtr> callCheckpoint(const std::string& indexPath,
                                                          velmar::host::ArrayPtr node,
                                                          int outputCount = 2) {
  std::vector<velmar::host::ArrayPtr> inputs;
  inputs.push_back(velmar::host::makeChars("checkpoint"));
  inputs.push_back(velmar::host::makeChars(indexPath));
  if (node) inputs.push_back(std::move(node));
  return graphportModule().call(outputCount, velmar::host::pointers(inputs));
}

inline std::vector<velmar::host::ArrayPtr> callCheckpoint(const std::string& indexPath,
                                                          double node) {
  return callCheckpoint(indexPath, velmar::host::makeScalar(node));
}

// The host error that `call` raises; a failure when it raises none.
template <class Call>
velmar::host::HostError hostErrorOf(Call&& call) {
  try {
    call();
  } catch (const velmar::host::HostError& e) {
    return e;
  }
  ADD_FAILURE() << "the call succeeded";
  return velmar::host::HostError("", "");
}

}  // namespace graphport::testing

#endif  // TESTS_CHECKPOINT_MODULE_SUPPORT_H_
