// The numerical modules bring their own 64-bit-integer BLAS and LAPACK.  A
// host process that already loaded a 32-bit-integer BLAS and LAPACK under
// the same routine names must not capture their calls: velmar-run with the
// reference libraries preloaded gives the same bits as without them.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "npy.h"
#include "sanitizer.h"
#include "velmar/host/host_arrays.h"

namespace {

constexpr char kReferenceBlas[] =
    "/usr/lib/x86_64-linux-gnu/libblas.so.3:/usr/lib/x86_64-linux-gnu/liblapack.so.3";

std::string folder() { return ::testing::TempDir(); }

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// Runs velmar-run writing result 0 to `output`; `preload` goes to LD_PRELOAD.
int runModule(const std::string& preload, const std::string& output, const std::string& call) {
  const std::string command = (preload.empty() ? "" : "LD_PRELOAD=" + preload + " ") +
                              VELMAR_RUN " --modules " VELMAR_MODULE_DIR " -o " + output + " " +
                              call;
  return WEXITSTATUS(std::system(command.c_str()));
}

// Result 0 of `call` with and without the reference libraries preloaded.
void expectSameBits(const std::string& name, const std::string& call) {
  const std::string plain = folder() + "/" + name + "_plain.npy";
  const std::string preloaded = folder() + "/" + name + "_preloaded.npy";
  ASSERT_EQ(runModule("", plain, call), 0) << call;
  ASSERT_EQ(runModule(kReferenceBlas, preloaded, call), 0) << call;
  const std::string expected = readFile(plain);
  ASSERT_GT(expected.size(), 128u);
  EXPECT_TRUE(expected == readFile(preloaded)) << name << " changed with a preloaded BLAS";
}

std::string writeNpy(const std::string& name, const velmar::host::ArrayPtr& array) {
  const std::string path = folder() + "/" + name + ".npy";
  velmar::npy::writeNpy(path, array.get());
  return path;
}

}  // namespace

class BlasIsolation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kAddressSanitizer) GTEST_SKIP() << "nothing may be preloaded ahead of the sanitizer";
    for (const char* library : {"/usr/lib/x86_64-linux-gnu/libblas.so.3",
                                "/usr/lib/x86_64-linux-gnu/liblapack.so.3"}) {
      if (!std::ifstream(library)) GTEST_SKIP() << library << " is not installed";
    }
  }
};

TEST_F(BlasIsolation, CubecleanKeepsItsOwnRoutines) {
  const size_t rows = 16, columns = 16, bands = 12;
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0.0, 0.05);
  std::vector<double> cube(rows * columns * bands);
  for (size_t i = 0; i < cube.size(); ++i) {
    cube[i] = std::sin(0.1 * static_cast<double>(i % (rows * columns))) *
                  std::cos(0.3 * static_cast<double>(i / (rows * columns))) +
              noise(random);
  }
  const std::string input =
      writeNpy("cube", velmar::host::makeArray<double>({rows, columns, bands}, cube));
  expectSameBits("cubeclean", "cubeclean " + input + " 4 3 2 2 3 20 0.05 1 0.1");
}

TEST_F(BlasIsolation, SumfitKeepsItsOwnRoutines) {
  const size_t bands = 30, endmembers = 4, pixels = 200;
  std::mt19937 random(11);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<double> e(bands * endmembers), b(bands * pixels);
  for (double& v : e) v = uniform(random);
  for (double& v : b) v = uniform(random);
  const std::string endmemberFile =
      writeNpy("endmembers", velmar::host::makeArray<double>({bands, endmembers}, e));
  const std::string pixelFile =
      writeNpy("pixels", velmar::host::makeArray<double>({bands, pixels}, b));
  expectSameBits("sumfit", "sumfit " + endmemberFile + " " + pixelFile);
}

// The routines bind inside each module: neither the module nor any library
// it brings exports them, so nothing in the process can take their place.
TEST(BlasIsolationStructure, ModulesExportNoBlasRoutines) {
  for (const char* module : {"cubeclean", "posfit", "sumfit"}) {
    const std::string path = std::string(VELMAR_MODULE_DIR) + "/" + module + ".so";
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    for (const char* routine : {"dgemm_", "sgemm_", "dgesdd_", "sgesdd_", "dgesv_", "dgeqp3_",
                                "dormqr_", "dtrsv_", "openblas_set_num_threads"}) {
      EXPECT_EQ(dlsym(library, routine), nullptr) << module << " exposes " << routine;
    }
    dlclose(library);
  }
}
