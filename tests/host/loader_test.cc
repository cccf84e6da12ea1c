// Loading modules and calling both entry styles through the loader.
#include <gtest/gtest.h>

#include "velmar/host/host_arrays.h"
#include "velmar/host/module_loader.h"

using velmar::host::ArrayPtr;
using velmar::host::HostError;
using velmar::host::Module;
using velmar::host::makeChars;

namespace {

std::string modulePath(const std::string& name) {
  return std::string(VELMAR_MODULE_DIR) + "/" + name + ".so";
}

// Calls `module` and returns the error it raised; fails when it raised none.
HostError callError(Module& module, int nargout, const std::vector<ArrayPtr>& inputs) {
  // Returns the caught error by value; if nothing is thrown, ADD_FAILURE marks the test failed but
  // lets it go on, and the returned error has an empty identifier and message.
  try {
    module.call(nargout, velmar::host::pointers(inputs));
  } catch (const HostError& e) {
    return e;
  }
  ADD_FAILURE() << "no error raised";
  return HostError("", "");
}

}  // namespace

TEST(Loader, RefusesMissingFilesAndOtherInterfaceVersions) {
  try {
    Module::load(modulePath("no_such_module"));
    // Reached only if load returned, which must not happen for a missing file.
    FAIL();
  } catch (const HostError& e) {
    EXPECT_EQ(e.identifier(), "Velmar:moduleLoadFailed");
  }
  try {
    Module::load(modulePath("probe_other_api"));
    FAIL();
  } catch (const HostError& e) {
    EXPECT_EQ(e.identifier(), "Velmar:apiVersionMismatch");
    // The check looks for the text 0x07300000 anywhere in the message, so its wording may change
    // around it.
    EXPECT_NE(std::string(e.what()).find("0x07300000"), std::string::npos) << e.what();
  }
}

TEST(Loader, LocatesByNameOrPath) {
  // The search path is split on colons and tried in order: the first entry does not exist and the
  // second holds the module.
  EXPECT_EQ(Module::locate("probe_classic", std::string("/nonexistent:") + VELMAR_MODULE_DIR),
            modulePath("probe_classic"));
  // A name containing a path is returned as given, even with an empty search path.
  EXPECT_EQ(Module::locate("./x.so", ""), "./x.so");
  // A name found in no folder of the search path throws.
  EXPECT_THROW(Module::locate("probe_classic", "/nonexistent"), HostError);
}

TEST(ClassicEntry, ReturnsResultsAndChecksAssignment) {
  auto module = Module::load(modulePath("probe_classic"));
  std::vector<ArrayPtr> inputs;
  inputs.push_back(makeChars("echo"));
  inputs.push_back(velmar::host::makeArray<int16_t>({2, 1}, {5, -6}));
  // "echo" returns the second input as result 0, with its class and values kept.
  auto results = module->call(1, velmar::host::pointers(inputs));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(velmar::host::elements<int16_t>(results[0].get()), (std::vector<int16_t>{5, -6}));

  std::vector<ArrayPtr> two;
  two.push_back(makeChars("two"));
  EXPECT_EQ(module->call(2, velmar::host::pointers(two)).size(), 2u);
  EXPECT_EQ(module->call(0, velmar::host::pointers(two)).size(), 1u);  // the result as "ans"

  std::vector<ArrayPtr> nothing;
  nothing.push_back(makeChars("nothing"));
  // "nothing" assigns no result: asking for one raises unassignedOutputs, while asking for none is
  // accepted and yields an empty list.
  EXPECT_EQ(callError(*module, 1, nothing).identifier(), "Velmar:unassignedOutputs");
  EXPECT_TRUE(module->call(0, velmar::host::pointers(nothing)).empty());
}

TEST(ClassicEntry, CallIntoReplacesTheResultsAndLeavesThemEmptyOnError) {
  auto module = Module::load(modulePath("probe_classic"));
  std::vector<ArrayPtr> two;
  two.push_back(makeChars("two"));
  std::vector<ArrayPtr> results;
  results.push_back(makeChars("stale"));
  // callInto replaces the vector: the stale char entry is gone and result 0 is not char.
  module->callInto(2, velmar::host::pointers(two), results);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(qaGetClassID(results[0].get()), qaCHAR_CLASS);

  // On both errors the vector ends empty; the stale entry is put back after each so each command
  // starts with a non-empty vector.
  for (const char* command : {"nothing", "fail"}) {
    std::vector<ArrayPtr> inputs;
    inputs.push_back(makeChars(command));
    EXPECT_THROW(module->callInto(1, velmar::host::pointers(inputs), results), HostError);
    EXPECT_TRUE(results.empty()) << command;
    results.push_back(makeChars("stale"));
  }
}

TEST(ClassicEntry, ErrorsReachTheCallerAndTheHostSurvives) {
  auto module = Module::load(modulePath("probe_classic"));
  std::vector<ArrayPtr> fail;
  fail.push_back(makeChars("fail"));
  // The module's own error keeps its identifier and message on the way to the caller.
  HostError error = callError(*module, 1, fail);
  EXPECT_EQ(error.identifier(), "probe:failed");
  EXPECT_STREQ(error.what(), "asked to fail");

  std::vector<ArrayPtr> escape;
  escape.push_back(makeChars("escape"));
  // Any other exception leaving the module is raised to the caller under the loader's own
  // identifier.
  EXPECT_EQ(callError(*module, 1, escape).identifier(), "Velmar:moduleException");

  std::vector<ArrayPtr> two;  // an error never leaks into the next call
  two.push_back(makeChars("two"));
  EXPECT_EQ(module->call(1, velmar::host::pointers(two)).size(), 1u);
}

TEST(ObjectEntry, CallsTheFunctionObjectAndReleasesIt) {
  // Counted before the load, so the object the load creates shows as exactly one more and must be
  // gone once the module leaves the inner scope.
  const long before = qaLiveFunctionImplCount();
  {
    auto module = Module::load(modulePath("probe_object"));
    EXPECT_EQ(qaLiveFunctionImplCount(), before + 1);
    std::vector<ArrayPtr> inputs;
    inputs.push_back(makeChars("echo"));
    inputs.push_back(velmar::host::makeArray<double>({1, 3}, {1, 2, 3}));
    auto results = module->call(1, velmar::host::pointers(inputs));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(velmar::host::elements<double>(results[0].get()), (std::vector<double>{1, 2, 3}));

    std::vector<ArrayPtr> scalars;
    scalars.push_back(makeChars("scalar"));
    // "scalar" assigns two results, the second a uint64 array holding 8.
    results = module->call(2, velmar::host::pointers(scalars));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(velmar::host::elements<uint64_t>(results[1].get()), (std::vector<uint64_t>{8}));
    // One slot only: the second assignment fails after the first.
    EXPECT_STREQ(callError(*module, 1, scalars).what(), "ArgumentList index out of range.");
  }
  // The module went out of scope above, so unloading released its function object.
  EXPECT_EQ(qaLiveFunctionImplCount(), before);
}

TEST(ObjectEntry, ExceptionsFollowTheAdapterRule) {
  auto module = Module::load(modulePath("probe_object"));
  struct Case {
    std::vector<std::string> inputs;
    const char* identifier;
    const char* message;  // null: only checked not to be empty
  };
  // An exception with a message identifier keeps it; any other exception gets an empty identifier
  // and its what() text, or "Unknown exception thrown." when it is not a std::exception.
  const Case cases[] = {
      {{"msgid"}, "vorn_cnn_kerasimporter:keras_importer:SavedModelInvalid", nullptr},
      {{"std"}, "", "plain failure"},
      {{"int"}, "", "Unknown exception thrown."},
      {{"nonascii"}, "", "Input data can only contain ASCII characters"},
      {{"echo"}, "", "ArgumentList index out of range."},
      {{"echo", "s:text"}, "", "Can't convert the Array to this TypedArray"},
  };
  for (const Case& c : cases) {
    std::vector<ArrayPtr> inputs;
    for (const std::string& text : c.inputs) {
      // A leading "s:" is removed before the text becomes a char array, so "s:text" reaches the
      // module as "text".
      inputs.push_back(text.rfind("s:", 0) == 0 ? makeChars(text.substr(2)) : makeChars(text));
    }
    HostError error = callError(*module, 1, inputs);
    EXPECT_EQ(error.identifier(), c.identifier) << c.inputs[0];
    if (c.message != nullptr) {
      EXPECT_STREQ(error.what(), c.message) << c.inputs[0];
    } else {
      EXPECT_STRNE(error.what(), "") << c.inputs[0];
    }
  }
  std::vector<ArrayPtr> unknown;  // an unknown command assigns nothing: a default array
  unknown.push_back(makeChars("other"));
  auto results = module->call(1, velmar::host::pointers(unknown));
  ASSERT_EQ(results.size(), 1u);
  // The unassigned slot is returned as an empty array: zero elements.
  EXPECT_EQ(qaGetNumberOfElements(results[0].get()), 0u);
}
