// Dense float32 matrix products. The CBLAS interface is Accelerate on Apple platforms and
// OpenBLAS (its pthread build) elsewhere; include this header instead of <cblas.h> so
// that both builds see the same declarations. Call sgemm below rather than the BLAS
// directly: it runs the BLAS single-threaded on pieces of the product on the tensor
// layer's threads (parallel.h), so that only one set of threads ever competes for the
// cores.
#pragma once

#include <cstdint>

#if defined(TOLVAN_USE_ACCELERATE)
#include <Accelerate/Accelerate.h>
#else
#include <cblas.h>
#endif

namespace tensor {

// C = alpha * A op(B) + beta * C in row-major order: A is [m, k] with rows lda apart;
// op(B) is B [k, n], or with transpose_b B^T for B [n, k], with rows ldb apart; C is
// [m, n] with rows ldc apart. beta = 0 overwrites C (NaN in C does not survive). The
// longer side of C is split among the threads.
// REQUIRES: m, n, k, lda, ldb and ldc fit in int.
void sgemm(bool transpose_b, int64_t m, int64_t n, int64_t k, float alpha, const float* a,
           int64_t lda, const float* b, int64_t ldb, float beta, float* c, int64_t ldc);

// The same product in one BLAS call on the calling thread, for loops that already share
// their work among the threads: a row of C then comes out the same whatever the threads are
// doing at the time (sgemm splits C differently when it runs inside such a loop).
// REQUIRES: as sgemm.
void sgemm_serial(bool transpose_b, int64_t m, int64_t n, int64_t k, float alpha, const float* a,
                  int64_t lda, const float* b, int64_t ldb, float beta, float* c, int64_t ldc);

}  // namespace tensor
