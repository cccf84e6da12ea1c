#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <thread>
#include <vector>

#include "cubeclean/openblas.h"

namespace cubeclean {
namespace {

// A product large enough for OpenBLAS to take a work buffer.
struct Product {
  static constexpr int64_t kOrder = 96;
  std::vector<double> a, b;
  Product() : a(kOrder * kOrder), b(kOrder * kOrder) {
    for (size_t i = 0; i < a.size(); ++i) {
      a[i] = std::sin(0.1 * i);
      b[i] = std::cos(0.07 * i);
    }
  }
  std::vector<double> compute() const {
    std::vector<double> c(kOrder * kOrder);
    gemm<double>('N', 'N', kOrder, kOrder, kOrder, 1, a.data(), kOrder, b.data(), kOrder, 0,
                 c.data(), kOrder);
    return c;
  }
};

// The process's virtual size: each OpenBLAS work buffer maps tens of MB.
double virtualMegabytes() {
  std::ifstream statm("/proc/self/statm");
  double pages = 0;
  statm >> pages;
  return pages * sysconf(_SC_PAGESIZE) / 1e6;
}

TEST(BlasBufferLease, CallsUnderLeasesComputeTheSame) {
  BlasThreadLimit singleThreaded(1);
  const Product product;
  const std::vector<double> expected = product.compute();
  {
    const BlasBufferLease lease;
    EXPECT_EQ(product.compute(), expected);
    const BlasBufferLease inner;  // no-op on the same thread
    EXPECT_EQ(product.compute(), expected);
    EXPECT_EQ(product.compute(), expected);
  }
  EXPECT_EQ(product.compute(), expected);

  // Concurrent leases on two threads, and many short-lived threads whose
  // buffers must go back to the pool (it holds far fewer than 300).
  auto work = [&](int calls) {
    const BlasBufferLease lease;
    for (int i = 0; i < calls; ++i) EXPECT_EQ(product.compute(), expected);
  };
  std::thread first(work, 200), second(work, 200);
  first.join();
  second.join();
  const double before = virtualMegabytes();
  for (int t = 0; t < 300; ++t) std::thread(work, 1).join();
  EXPECT_LT(virtualMegabytes() - before, 1000.0) << "leased buffers were not returned";
}

}  // namespace
}  // namespace cubeclean
