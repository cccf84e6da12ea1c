// The few OpenBLAS routines the denoiser uses: 64-bit-integer (ILP64) LAPACK
// and BLAS, and the guard on OpenBLAS's thread count.
//
// OpenBLAS is linked statically into the module with its symbols kept
// private, so a host process that already carries another BLAS under the
// same names (with 32-bit integers) cannot capture these calls, and the
// thread count is the module's own.  The matrix routines may be called from
// any thread at once.
#ifndef CUBECLEAN_OPENBLAS_H_
#define CUBECLEAN_OPENBLAS_H_

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "blasthreads/blas_thread_limit.h"

extern "C" {
// Fortran prototypes.  Integers are 64-bit; each character argument carries
// a hidden length after the regular arguments.
void sgesdd_(const char* jobz, const int64_t* m, const int64_t* n, float* a, const int64_t* lda,
             float* s, float* u, const int64_t* ldu, float* vt, const int64_t* ldvt, float* work,
             const int64_t* lwork, int64_t* iwork, int64_t* info, size_t jobzLength);
void dgesdd_(const char* jobz, const int64_t* m, const int64_t* n, double* a, const int64_t* lda,
             double* s, double* u, const int64_t* ldu, double* vt, const int64_t* ldvt,
             double* work, const int64_t* lwork, int64_t* iwork, int64_t* info,
             size_t jobzLength);
void sgesvd_(const char* jobu, const char* jobvt, const int64_t* m, const int64_t* n, float* a,
             const int64_t* lda, float* s, float* u, const int64_t* ldu, float* vt,
             const int64_t* ldvt, float* work, const int64_t* lwork, int64_t* info,
             size_t jobuLength, size_t jobvtLength);
void dgesvd_(const char* jobu, const char* jobvt, const int64_t* m, const int64_t* n, double* a,
             const int64_t* lda, double* s, double* u, const int64_t* ldu, double* vt,
             const int64_t* ldvt, double* work, const int64_t* lwork, int64_t* info,
             size_t jobuLength, size_t jobvtLength);
void sgeqrf_(const int64_t* m, const int64_t* n, float* a, const int64_t* lda, float* tau,
             float* work, const int64_t* lwork, int64_t* info);
void dgeqrf_(const int64_t* m, const int64_t* n, double* a, const int64_t* lda, double* tau,
             double* work, const int64_t* lwork, int64_t* info);
void sgeqrt_(const int64_t* m, const int64_t* n, const int64_t* nb, float* a, const int64_t* lda,
             float* t, const int64_t* ldt, float* work, int64_t* info);
void dgeqrt_(const int64_t* m, const int64_t* n, const int64_t* nb, double* a,
             const int64_t* lda, double* t, const int64_t* ldt, double* work, int64_t* info);
void sgemqrt_(const char* side, const char* trans, const int64_t* m, const int64_t* n,
              const int64_t* k, const int64_t* nb, const float* v, const int64_t* ldv,
              const float* t, const int64_t* ldt, float* c, const int64_t* ldc, float* work,
              int64_t* info, size_t sideLength, size_t transLength);
void dgemqrt_(const char* side, const char* trans, const int64_t* m, const int64_t* n,
              const int64_t* k, const int64_t* nb, const double* v, const int64_t* ldv,
              const double* t, const int64_t* ldt, double* c, const int64_t* ldc, double* work,
              int64_t* info, size_t sideLength, size_t transLength);
void sgemm_(const char* transa, const char* transb, const int64_t* m, const int64_t* n,
            const int64_t* k, const float* alpha, const float* a, const int64_t* lda,
            const float* b, const int64_t* ldb, const float* beta, float* c, const int64_t* ldc,
            size_t transaLength, size_t transbLength);
void dgemm_(const char* transa, const char* transb, const int64_t* m, const int64_t* n,
            const int64_t* k, const double* alpha, const double* a, const int64_t* lda,
            const double* b, const int64_t* ldb, const double* beta, double* c,
            const int64_t* ldc, size_t transaLength, size_t transbLength);
// OpenBLAS's work-buffer pool, reached through the link's --wrap.
void* __real_blas_memory_alloc(int position);
void __real_blas_memory_free(void* buffer);
}

namespace cubeclean {

// C = alpha·op(A)·op(B) + beta·C, column-major, in the precision of T.
template <class T>
void gemm(char transA, char transB, int64_t m, int64_t n, int64_t k, T alpha, const T* a,
          int64_t lda, const T* b, int64_t ldb, T beta, T* c, int64_t ldc);

// Economy SVD (job "S") of the m×n matrix `a` (destroyed) with the routine's
// divide-and-conquer driver, given exactly `lwork` workspace values and
// `iwork` (8·min(m, n) entries).  Returns LAPACK's status.
template <class T>
int64_t gesdd(int64_t m, int64_t n, T* a, int64_t lda, T* s, T* u, int64_t ldu, T* vt,
              int64_t ldvt, T* work, int64_t lwork, int64_t* iwork);

// Economy SVD (jobs "S", "S") with the QR-iteration driver, sizing its own
// workspace.  Returns LAPACK's status.
template <class T>
int64_t gesvd(int64_t m, int64_t n, T* a, int64_t lda, T* s, T* u, int64_t ldu, T* vt,
              int64_t ldvt);

// QR factorisation of the m×n matrix `a`: R in its upper triangle, the
// reflectors below.  `work` holds `lwork` >= n values (n·block size for the
// blocked code).  Returns LAPACK's status.
template <class T>
int64_t geqrf(int64_t m, int64_t n, T* a, int64_t lda, T* tau, T* work, int64_t lwork);

// Blocked QR factorisation of the m×n matrix `a` (m >= n) in the compact
// WY form, block size nb: R in the upper triangle, the reflectors below,
// their triangular factors in `t` (nb×n, leading dimension nb).  `work`
// holds nb·n values.  Returns LAPACK's status.
template <class T>
int64_t geqrt(int64_t m, int64_t n, int64_t nb, T* a, int64_t lda, T* t, T* work);

// C = Q·C for the m×n matrix `c`, Q from geqrt's k reflectors in `v` and
// `t` (block size nb).  `work` holds n·nb values.  Returns LAPACK's status.
template <class T>
int64_t applyQ(int64_t m, int64_t n, int64_t k, int64_t nb, const T* v, int64_t ldv, const T* t,
               T* c, int64_t ldc, T* work);

// A singular value decomposition that failed with both drivers (or was
// refused by LAPACK, as for a matrix holding NaN).
class SvdError : public std::runtime_error {
 public:
  SvdError(int64_t rows, int64_t columns, int64_t status);
};

// Lowers OpenBLAS's thread count for its lifetime, counted so that
// overlapping calls neither race nor leave it changed.
using velmar::blas::BlasThreadLimit;

// Lends the calling thread one OpenBLAS work buffer for the lifetime of the
// object.  OpenBLAS hands out a work buffer under one process-wide lock for
// every level-3 call and every larger level-2 call; LAPACK's small-matrix
// code makes hundreds of them per group SVD, so concurrent estimations spent
// their time passing that lock between cores (two threads ran 1.3-1.6x one
// thread; two processes 2x).  While a lease is held, the thread's calls take
// its buffer without the lock (a second buffer needed at the same time still
// comes from the pool).  Create and destroy it on the thread that calls
// BLAS, e.g. inside a TBB task body; an inner lease on the same thread does
// nothing.  Binaries linking the core wrap OpenBLAS's buffer functions for
// this (see CMakeLists.txt).
class BlasBufferLease {
 public:
  BlasBufferLease();
  BlasBufferLease(const BlasBufferLease&) = delete;
  BlasBufferLease& operator=(const BlasBufferLease&) = delete;
  ~BlasBufferLease();

 private:
  bool owner_;
};

}  // namespace cubeclean

#endif  // CUBECLEAN_OPENBLAS_H_
