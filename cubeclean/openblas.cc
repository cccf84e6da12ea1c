/*
 * Binds the templated wrappers to OpenBLAS's ILP64 Fortran routines in single and double
 * precision, passing each scalar by address along with the hidden lengths of character arguments.
 * gesvd sizes its own workspace with a query call; the other routines take buffers sized by the
 * caller. A thread-local lease, together with the link-wrapped alloc and free hooks at the end,
 * lets one thread's OpenBLAS calls reuse a single buffer outside the shared pool.
 */
#include "cubeclean/openblas.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace cubeclean {

template <>
void gemm<float>(char transA, char transB, int64_t m, int64_t n, int64_t k, float alpha,
                 const float* a, int64_t lda, const float* b, int64_t ldb, float beta, float* c,
                 int64_t ldc) {
  // The by-value arguments are passed by address as Fortran expects; the trailing 1, 1 are the
  // lengths of the one-character transA and transB.
  sgemm_(&transA, &transB, &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
}

template <>
void gemm<double>(char transA, char transB, int64_t m, int64_t n, int64_t k, double alpha,
                  const double* a, int64_t lda, const double* b, int64_t ldb, double beta,
                  double* c, int64_t ldc) {
  dgemm_(&transA, &transB, &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
}

template <>
int64_t gesdd<float>(int64_t m, int64_t n, float* a, int64_t lda, float* s, float* u,
                     int64_t ldu, float* vt, int64_t ldvt, float* work, int64_t lwork,
                     int64_t* iwork) {
  int64_t info = 0;
  // No workspace query here: the caller's work and lwork are passed straight through, and the
  // trailing 1 is the length of the job string.
  sgesdd_("S", &m, &n, a, &lda, s, u, &ldu, vt, &ldvt, work, &lwork, iwork, &info, 1);
  return info;
}

template <>
int64_t gesdd<double>(int64_t m, int64_t n, double* a, int64_t lda, double* s, double* u,
                      int64_t ldu, double* vt, int64_t ldvt, double* work, int64_t lwork,
                      int64_t* iwork) {
  int64_t info = 0;
  dgesdd_("S", &m, &n, a, &lda, s, u, &ldu, vt, &ldvt, work, &lwork, iwork, &info, 1);
  return info;
}

template <>
int64_t geqrf<float>(int64_t m, int64_t n, float* a, int64_t lda, float* tau, float* work,
                     int64_t lwork) {
  int64_t info = 0;
  // geqrf takes no character argument, so no hidden length follows.
  sgeqrf_(&m, &n, a, &lda, tau, work, &lwork, &info);
  return info;
}

template <>
int64_t geqrf<double>(int64_t m, int64_t n, double* a, int64_t lda, double* tau, double* work,
                      int64_t lwork) {
  int64_t info = 0;
  dgeqrf_(&m, &n, a, &lda, tau, work, &lwork, &info);
  return info;
}

template <>
int64_t geqrt<float>(int64_t m, int64_t n, int64_t nb, float* a, int64_t lda, float* t,
                     float* work) {
  int64_t info = 0;
  // nb doubles as the leading dimension of t, matching its nb×n layout.
  sgeqrt_(&m, &n, &nb, a, &lda, t, &nb, work, &info);
  return info;
}

template <>
int64_t geqrt<double>(int64_t m, int64_t n, int64_t nb, double* a, int64_t lda, double* t,
                      double* work) {
  int64_t info = 0;
  dgeqrt_(&m, &n, &nb, a, &lda, t, &nb, work, &info);
  return info;
}

template <>
int64_t applyQ<float>(int64_t m, int64_t n, int64_t k, int64_t nb, const float* v, int64_t ldv,
                      const float* t, float* c, int64_t ldc, float* work) {
  int64_t info = 0;
  sgemqrt_("L", "N", &m, &n, &k, &nb, v, &ldv, t, &nb, c, &ldc, work, &info, 1, 1);
  return info;
}

template <>
int64_t applyQ<double>(int64_t m, int64_t n, int64_t k, int64_t nb, const double* v,
                       int64_t ldv, const double* t, double* c, int64_t ldc, double* work) {
  int64_t info = 0;
  dgemqrt_("L", "N", &m, &n, &k, &nb, v, &ldv, t, &nb, c, &ldc, work, &info, 1, 1);
  return info;
}

namespace {

template <class T, class Routine>
int64_t gesvdWith(Routine routine, int64_t m, int64_t n, T* a, int64_t lda, T* s, T* u,
                  int64_t ldu, T* vt, int64_t ldvt) {
  int64_t info = 0;
  // An lwork of -1 makes the first call only report the optimal workspace size in `optimal`.
  int64_t query = -1;
  T optimal = 0;
  routine("S", "S", &m, &n, a, &lda, s, u, &ldu, vt, &ldvt, &optimal, &query, &info, 1, 1);
  if (info != 0) return info;
  // The size comes back as a floating value; it is truncated and kept at least 1, the smallest
  // lwork LAPACK accepts.
  int64_t lwork = static_cast<int64_t>(optimal);
  if (lwork < 1) lwork = 1;
  std::vector<T> work(static_cast<size_t>(lwork));
  routine("S", "S", &m, &n, a, &lda, s, u, &ldu, vt, &ldvt, work.data(), &lwork, &info, 1, 1);
  return info;
}

}  // namespace

template <>
int64_t gesvd<float>(int64_t m, int64_t n, float* a, int64_t lda, float* s, float* u,
                     int64_t ldu, float* vt, int64_t ldvt) {
  return gesvdWith<float>(&sgesvd_, m, n, a, lda, s, u, ldu, vt, ldvt);
}

template <>
int64_t gesvd<double>(int64_t m, int64_t n, double* a, int64_t lda, double* s, double* u,
                      int64_t ldu, double* vt, int64_t ldvt) {
  return gesvdWith<double>(&dgesvd_, m, n, a, lda, s, u, ldu, vt, ldvt);
}

// E.g. SvdError(100, 30, 5) reads "The singular value decomposition of a 100x30 matrix failed
// (LAPACK status 5)."
SvdError::SvdError(int64_t rows, int64_t columns, int64_t status)
    : std::runtime_error("The singular value decomposition of a " + std::to_string(rows) + "x" +
                         std::to_string(columns) + " matrix failed (LAPACK status " +
                         std::to_string(status) + ").") {}

namespace {

// The calling thread's leased buffer, and whether a BLAS call has it now.
thread_local void* leasedBuffer = nullptr;
thread_local bool leasedBufferInUse = false;

}  // namespace

// Only a lease that finds no buffer on its thread owns one and takes it from the real pool; an
// inner lease leaves owner_ false.
BlasBufferLease::BlasBufferLease() : owner_(leasedBuffer == nullptr) {
  if (owner_) leasedBuffer = __real_blas_memory_alloc(0);
}

// Clearing the pointer sends this thread's later requests back to the pool until a new lease is
// made.
BlasBufferLease::~BlasBufferLease() {
  if (!owner_) return;
  __real_blas_memory_free(leasedBuffer);
  leasedBuffer = nullptr;
}

}  // namespace cubeclean

// OpenBLAS's own calls to its buffer functions land here (the link wraps
// them); all buffers are alike, so any call may take the leased one.
extern "C" void* __wrap_blas_memory_alloc(int position) {
  using namespace cubeclean;
  // The leased buffer serves one request at a time; a second request while it is out goes to the
  // real pool.
  if (leasedBuffer != nullptr && !leasedBufferInUse) {
    leasedBufferInUse = true;
    return leasedBuffer;
  }
  return __real_blas_memory_alloc(position);
}

extern "C" void __wrap_blas_memory_free(void* buffer) {
  using namespace cubeclean;
  // Freeing the leased buffer only marks it available again on this thread; it returns to the pool
  // when its owning lease ends.
  if (buffer != nullptr && buffer == leasedBuffer) {
    leasedBufferInUse = false;
    return;
  }
  __real_blas_memory_free(buffer);
}
