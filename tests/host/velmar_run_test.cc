// The velmar-run command: arguments, printing, output files, exit codes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "npy.h"
#include "velmar/host_arrays.h"

namespace {

struct RunResult {
  int exitCode;
  std::string output;  // stdout and stderr together
};

RunResult run(const std::string& arguments) {
  const std::string command = std::string(VELMAR_RUN) + " --modules " VELMAR_MODULE_DIR " " +
                              arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
  const int status = pclose(pipe);
  return {WEXITSTATUS(status), output};
}

}  // namespace

TEST(VelmarRun, ArgumentsBecomeArraysOfTheirKind) {
  const std::string matrix = ::testing::TempDir() + "/matrix.npy";
  velmar::npy::writeNpy(matrix.c_str(),
                        velmar::host::makeArray<int32_t>({2, 2}, {1, 2, 3, 4}).get());
  struct Case {
    std::string argument;
    std::string expected;
  };
  const Case cases[] = {
      {"-0.7", "ans0 = double [1x1]\n  -0.7\n"},
      {"nan", "ans0 = double [1x1]\n  nan\n"},
      {"-inf", "ans0 = double [1x1]\n  -inf\n"},
      {"s:hello", "hello\n"},
      {matrix, "ans0 = int32 [2x2]\n  1 3\n  2 4\n"},
  };
  for (const Case& c : cases) {
    const RunResult result = run("probe_classic s:echo " + c.argument);
    EXPECT_EQ(result.exitCode, 0) << c.argument << ": " << result.output;
    EXPECT_EQ(result.output, c.expected) << c.argument;
  }
}

TEST(VelmarRun, WritesOutputsInOrder) {
  const std::string first = ::testing::TempDir() + "/first.npy";
  const std::string second = ::testing::TempDir() + "/second.npy";
  const RunResult result = run("--nargout 2 -o " + first + " -o " + second + " probe_classic s:two");
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(qaGetScalar(velmar::npy::readNpy(first).get()), 1.0);
  EXPECT_EQ(qaGetScalar(velmar::npy::readNpy(second).get()), 2.0);

  const std::string text = ::testing::TempDir() + "/text.txt";
  ASSERT_EQ(run("-o " + text + " probe_classic s:echo s:written").exitCode, 0);
  std::ifstream file(text);
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_EQ(content.str(), "written");
}

TEST(VelmarRun, ErrorsAndUsage) {
  struct Case {
    std::string arguments;
    int exitCode;
    std::string output;
  };
  const Case cases[] = {
      {"probe_classic s:fail", 1, "error: probe:failed: asked to fail\n"},
      {"probe_object s:std", 1, "error: : plain failure\n"},
      {"", 2, "velmar-run: no module given\n"},
      {"probe_classic s:echo notanumber", 2, "velmar-run: cannot read argument"},
      {"--nargout x probe_classic", 2, "velmar-run: --nargout takes a count"},
      {"no_such_module", 1, "error: Velmar:moduleNotFound: "},
  };
  for (const Case& c : cases) {
    const RunResult result = run(c.arguments);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.arguments << ": " << result.output;
    EXPECT_EQ(result.output.rfind(c.output, 0), 0u) << c.arguments << ": " << result.output;
  }
}
