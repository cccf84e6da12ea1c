// The BLAS and LAPACK routines the unmixing modules call, as exported by
// OpenBLAS built with 64-bit integers (every integer argument is int64_t).
// Character arguments are followed, after the last regular argument, by
// their hidden lengths, as gfortran-compiled routines expect.
#ifndef VELMAR_UNMIX_LAPACK_H_
#define VELMAR_UNMIX_LAPACK_H_

#include <cstddef>
#include <cstdint>

namespace velmar::unmix {
using lapack_int = int64_t;
}  // namespace velmar::unmix

extern "C" {

// Solves A*X = B by LU factorisation with partial pivoting.
void dgesv_(const int64_t* n, const int64_t* nrhs, double* a, const int64_t* lda, int64_t* ipiv,
            double* b, const int64_t* ldb, int64_t* info);

// QR factorisation with column pivoting: A*P = Q*R.
void dgeqp3_(const int64_t* m, const int64_t* n, double* a, const int64_t* lda, int64_t* jpvt,
             double* tau, double* work, const int64_t* lwork, int64_t* info);

// Applies Q or Q^T of a dgeqrf/dgeqp3 factorisation to a matrix.
void dormqr_(const char* side, const char* trans, const int64_t* m, const int64_t* n,
             const int64_t* k, const double* a, const int64_t* lda, const double* tau, double* c,
             const int64_t* ldc, double* work, const int64_t* lwork, int64_t* info,
             size_t sideLength, size_t transLength);

// Solves a triangular system A*x = b in place of b.
void dtrsv_(const char* uplo, const char* trans, const char* diag, const int64_t* n,
            const double* a, const int64_t* lda, double* x, const int64_t* incx, size_t uploLength,
            size_t transLength, size_t diagLength);

// y = alpha*op(A)*x + beta*y.
void dgemv_(const char* trans, const int64_t* m, const int64_t* n, const double* alpha,
            const double* a, const int64_t* lda, const double* x, const int64_t* incx,
            const double* beta, double* y, const int64_t* incy, size_t transLength);

// Solves op(A)*X = alpha*B (side "L") for triangular A, in place of B.
void dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag,
            const int64_t* m, const int64_t* n, const double* alpha, const double* a,
            const int64_t* lda, double* b, const int64_t* ldb, size_t sideLength, size_t uploLength,
            size_t transaLength, size_t diagLength);

// C = alpha*op(A)*op(B) + beta*C.
void dgemm_(const char* transa, const char* transb, const int64_t* m, const int64_t* n,
            const int64_t* k, const double* alpha, const double* a, const int64_t* lda,
            const double* b, const int64_t* ldb, const double* beta, double* c, const int64_t* ldc,
            size_t transaLength, size_t transbLength);

// OpenBLAS's process-wide thread count (not per calling thread).
void openblas_set_num_threads(int count);
int openblas_get_num_threads(void);

}  // extern "C"

#endif  // VELMAR_UNMIX_LAPACK_H_
