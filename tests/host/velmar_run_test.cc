// The velmar-run command: arguments, printing, output files, exit codes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "../support/file_size_limit.h"
#include "npy.h"
#include "velmar/host/host_arrays.h"

namespace {

// The exit code and the merged stdout and stderr text of one velmar-run process.
struct RunResult {
  int exitCode;
  std::string output;  // stdout and stderr together
};

// Runs velmar-run with `arguments`; its standard output goes to `stdoutPath`
// when one is given, and is collected with standard error otherwise.
RunResult run(const std::string& arguments, const std::string& stdoutPath = "") {
  // The shell applies redirections left to right: "2>&1" first joins standard error to the pipe,
  // then ">path" moves only standard output to the file, so with a path the output holds just the
  // error text.
  const std::string command = std::string(VELMAR_RUN) + " --modules " VELMAR_MODULE_DIR " " +
                              arguments + " 2>&1" +
                              (stdoutPath.empty() ? "" : " >" + stdoutPath);
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
  const int status = pclose(pipe);
  // WEXITSTATUS takes the command's exit code out of the wait status pclose returns.
  return {WEXITSTATUS(status), output};
}

bool exists(const std::string& path) {
  struct stat info;
  // A successful stat counts any kind of file as existing.
  return stat(path.c_str(), &info) == 0;
}

std::string readText(const std::string& path) {
  // Binary mode keeps the bytes as they are; a file that cannot be opened reads as an empty
  // string, which the README test asserts against.
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

}  // namespace

TEST(VelmarRun, ArgumentsBecomeArraysOfTheirKind) {
  const std::string matrix = ::testing::TempDir() + "/matrix.npy";
  // Writes a 2x2 int32 array holding 1, 2, 3 and 4 for the matrix case to load.
  velmar::npy::writeNpy(matrix.c_str(),
                        velmar::host::makeArray<int32_t>({2, 2}, {1, 2, 3, 4}).get());
  struct Case {
    std::string argument;
    std::string expected;
  };
  // Numbers print with a class and size header and then their values, while "s:" text prints bare
  // with a newline; the matrix prints rows "1 3" and "2 4" because the elements fill the first
  // column first.
  const Case cases[] = {
      {"-0.7", "ans0 = double [1x1]\n  -0.7\n"},
      {"nan", "ans0 = double [1x1]\n  nan\n"},
      {"-inf", "ans0 = double [1x1]\n  -inf\n"},
      {"s:hello", "hello\n"},
      {"s:h\xc3\xa9llo", "h\xc3\xa9llo\n"},              // UTF-8 in, UTF-16 inside, UTF-8 out
      {"'s:\xf0\x9f\x98\x80 \xe2\x82\xac'", "\xf0\x9f\x98\x80 \xe2\x82\xac\n"},  // a surrogate pair
      {matrix, "ans0 = int32 [2x2]\n  1 3\n  2 4\n"},
  };
  for (const Case& c : cases) {
    // Echo returns input 1 unchanged, so the output shows the argument exactly as velmar-run
    // parsed it.
    const RunResult result = run("probe_classic s:echo " + c.argument);
    EXPECT_EQ(result.exitCode, 0) << c.argument << ": " << result.output;
    EXPECT_EQ(result.output, c.expected) << c.argument;
  }
}

TEST(VelmarRun, WritesOutputsInOrder) {
  const std::string first = ::testing::TempDir() + "/first.npy";
  const std::string second = ::testing::TempDir() + "/second.npy";
  // The two -o paths take results 1 and 2 in order; nothing is printed when every result goes to a
  // file.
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
  // A text result is written as its bytes with no trailing newline, unlike the printed form.
  EXPECT_EQ(content.str(), "written");

  // Standard output by name: "-", or the device path users pipe through.
  for (const char* out : {"-", "/dev/stdout"}) {
    const RunResult result = run(std::string("-o ") + out + " probe_classic s:echo s:piped");
    EXPECT_EQ(result.exitCode, 0) << out << ": " << result.output;
    EXPECT_EQ(result.output, "piped") << out;
  }
}

TEST(VelmarRun, ErrorsAndUsage) {
  struct Case {
    std::string arguments;
    int exitCode;
    std::string output;
  };
  // Exit code 1 means the module call or an output write failed; 2 means velmar-run refused the
  // command line or an argument itself.
  const Case cases[] = {
      {"probe_classic s:fail", 1, "error: probe:failed: asked to fail\n"},
      {"probe_object s:std", 1, "error: : plain failure\n"},
      {"", 2, "velmar-run: no module given\n"},
      {"probe_classic s:echo notanumber", 2, "velmar-run: cannot read argument"},
      {"--nargout x probe_classic", 2, "velmar-run: --nargout takes a count"},
      {"no_such_module", 1, "error: Velmar:moduleNotFound: "},
      {"probe_classic s:echo s:\xff", 2, "velmar-run: argument 2 (s:TEXT) is not valid UTF-8: byte 1 (0xff)"},
      {"probe_classic s:echo s:a\xc3", 2, "velmar-run: argument 2 (s:TEXT) is not valid UTF-8: byte 2"},
      {"probe_classic s:echo s:\xed\xa0\x80", 2, "velmar-run: argument 2 (s:TEXT) is not valid UTF-8"},
      // More -o paths than results is refused before the module runs (it
      // would fail with exit 1).
      {"-o a.npy -o b.npy probe_classic s:fail", 2, "velmar-run: 2 -o paths for 1 result (--nargout 1)"},
      {"--nargout 0 -o a.npy probe_classic s:fail", 2, "velmar-run: 1 -o paths for 0 results"},
      {"--modules /no/such/folder probe_classic s:echo 1", 2,
       "velmar-run: --modules /no/such/folder: no such folder"},
      {"-o /dev/full probe_classic s:echo 3", 1,
       "error: velmar-run:writeFailed: /dev/full: cannot write: No space left on device"},
      {"-o /dev/full probe_classic s:echo s:text", 1,
       "error: velmar-run:writeFailed: /dev/full: cannot write: No space left on device"},
      {"-o /no/such/folder/x.npy probe_classic s:echo 3", 1,
       "error: velmar-run:writeFailed: /no/such/folder/x.npy: cannot create"},
      {"--help no_such_module", 2, "velmar-run: no help for 'no_such_module'"},
  };
  for (const Case& c : cases) {
    const RunResult result = run(c.arguments);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.arguments << ": " << result.output;
    // rfind(prefix, 0) == 0 checks only the start of the output, so each case lists just the
    // beginning of the message.
    EXPECT_EQ(result.output.rfind(c.output, 0), 0u) << c.arguments << ": " << result.output;
  }
}

TEST(VelmarRun, ReportsAFullStandardOutput) {
  // Standard output itself is /dev/full here, and the error names it "standard output" instead of
  // a path.
  const RunResult result = run("probe_classic s:echo 3", "/dev/full");
  EXPECT_EQ(result.exitCode, 1) << result.output;
  EXPECT_EQ(result.output,
            "error: velmar-run:writeFailed: standard output: cannot write: No space left on device\n");
}

TEST(VelmarRun, FailedCallLeavesNoOutputFile) {
  const std::string path = ::testing::TempDir() + "/failed.npy";
  // Removes any file left by an earlier run, so its absence afterwards shows the failed call wrote
  // nothing.
  std::remove(path.c_str());
  EXPECT_EQ(run("-o " + path + " probe_classic s:fail").exitCode, 1);
  EXPECT_FALSE(exists(path));
}

// A write that fails (the size limit stands in for a full disk) leaves the
// file that was there as it was, and no temporary file beside it.
TEST(VelmarRun, FailedWriteLeavesTheExistingFileUnchanged) {
  const std::string folder = ::testing::TempDir() + "/failed_write";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directory(folder);
  const std::string input = folder + "/input.npy";
  // 64 x 64 doubles are 4096 x 8 = 32768 bytes, far beyond the 8192-byte limit set below.
  velmar::npy::writeNpy(input, velmar::host::makeArray<double>({64, 64}, std::vector<double>(4096, 0.5)).get());
  const std::string output = folder + "/existing.npy";
  std::ofstream(output) << "previous result";
  RunResult result;
  {
    // The limit ends with this block, so the checks after it run without it.
    const velmar::testing::FileSizeLimit limit(8192);  // velmar-run inherits it
    result = run("-o " + output + " probe_classic s:echo " + input);
  }
  EXPECT_EQ(result.exitCode, 1) << result.output;
  EXPECT_EQ(result.output, "error: velmar-run:writeFailed: " + output + ": cannot write: File too large\n");
  EXPECT_EQ(readText(output), "previous result");
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++files;
  // Exactly two entries means no temporary file was left beside the output.
  EXPECT_EQ(files, 2u);  // input.npy and existing.npy
}

// The .npy files of the reports: refused from the file size alone.
TEST(VelmarRun, RefusesNpyClaimsBeyondTheFile) {
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  };
  // The header is padded so the 10-byte preamble plus the header text come to 128 bytes: 128 - 10
  // - size - 1 spaces, then the newline.
  std::string claim = "{'descr': '<f8', 'fortran_order': False, 'shape': (20000, 20000), }";
  claim.append(128 - 10 - claim.size() - 1, ' ');
  claim.push_back('\n');
  const Case cases[] = {
      {"huge_shape.npy", std::string("\x93NUMPY\x01\x00", 8) + char(claim.size()) + '\0' + claim +
                             std::string(64, '\0'),
       "the header claims shape (20000, 20000) of <f8 (3200000000 bytes) but the file holds 64 "
       "bytes of data"},
      {"huge_header.npy", std::string("\x93NUMPY\x02\x00\xff\xff\xff\x7f", 12) + std::string(180, ' '),
       "header length 2147483647 runs past the end of the 192-byte file"},
  };
  for (const Case& c : cases) {
    const std::string path = ::testing::TempDir() + "/" + c.name;
    std::ofstream(path, std::ios::binary) << c.content;
    // Both files must be 192 bytes for the sizes in the expected messages to hold.
    ASSERT_EQ(c.content.size(), 192u) << c.name;
    const RunResult result = run("probe_classic s:echo " + path);
    // Exit code 2 shows the file is refused while the arguments are read, before the module is
    // called.
    EXPECT_EQ(result.exitCode, 2) << c.name << ": " << result.output;
    EXPECT_NE(result.output.find(path + ": " + c.error), std::string::npos)
        << c.name << ": " << result.output;
  }
}

TEST(VelmarRun, HelpDescribesEveryModuleAsTheReadmeDoes) {
  const std::string readme = readText(VELMAR_README);
  ASSERT_FALSE(readme.empty()) << VELMAR_README;
  const char* modules[] = {"graphport", "cubeclean", "posfit", "sumfit", "strictpipe", "quickpipe"};
  for (const char* module : modules) {
    const RunResult result = run(std::string("--help ") + module);
    EXPECT_EQ(result.exitCode, 0) << module << ": " << result.output;
    // The help text must begin with a "### <module>" heading line.
    EXPECT_EQ(result.output.rfind(std::string("### ") + module + "\n", 0), 0u) << result.output;
    for (const char* part : {"Arguments:", "Results:", "Limits and errors:", "Example:"}) {
      EXPECT_NE(result.output.find(part), std::string::npos) << module << " lacks " << part;
    }
    const std::string begin = std::string("<!-- help:") + module + " begin -->\n";
    const std::string end = std::string("<!-- help:") + module + " end -->";
    const size_t from = readme.find(begin);
    const size_t to = readme.find(end);
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos && from < to)
        << "README.md has no section for " << module;
    // The README text between the two markers must equal the help output byte for byte; the begin
    // marker includes its newline and the end marker does not.
    EXPECT_EQ(readme.substr(from + begin.size(), to - from - begin.size()), result.output)
        << "README.md differs from velmar-run --help " << module
        << ": run scripts/update_readme_help.sh";
  }
  const RunResult overview = run("--help");
  EXPECT_EQ(overview.exitCode, 0);
  for (const char* module : modules) {
    // The help overview only has to mention each module name somewhere.
    EXPECT_NE(overview.output.find(module), std::string::npos) << module;
  }
}
