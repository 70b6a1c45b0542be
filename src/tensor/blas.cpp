#include "tensor/blas.h"

#include <algorithm>

#include "tensor/parallel.h"

namespace tensor {
namespace {

// Keeps the BLAS on the thread that calls it. Run once before the first product.
void make_blas_single_threaded() {
#if !defined(TOLVAN_USE_ACCELERATE)
  static const bool done = [] {
    openblas_set_num_threads(1);
    return true;
  }();
  static_cast<void>(done);
#endif
}

// One piece of the product: rows [i0, i1) and columns [j0, j1) of C.
void sgemm_piece(bool transpose_b, int64_t i0, int64_t i1, int64_t j0, int64_t j1, int64_t k,
                 float alpha, const float* a, int64_t lda, const float* b, int64_t ldb, float beta,
                 float* c, int64_t ldc) {
  const int64_t m = i1 - i0, n = j1 - j0;
  a += i0 * lda;
  b += transpose_b ? j0 * ldb : j0;
  c += i0 * ldc + j0;
  if (m == 1) {  // a row vector: the matrix-vector routine is several times faster
    // y is scaled by beta first; 0 * NaN left in a reused buffer would stay NaN.
    if (beta == 0.0f) std::fill(c, c + n, 0.0f);
    cblas_sgemv(CblasRowMajor, transpose_b ? CblasNoTrans : CblasTrans,
                static_cast<int>(transpose_b ? n : k), static_cast<int>(transpose_b ? k : n), alpha,
                b, static_cast<int>(ldb), a, 1, beta, c, 1);
    return;
  }
  cblas_sgemm(CblasRowMajor, CblasNoTrans, transpose_b ? CblasTrans : CblasNoTrans,
              static_cast<int>(m), static_cast<int>(n), static_cast<int>(k), alpha, a,
              static_cast<int>(lda), b, static_cast<int>(ldb), beta, c, static_cast<int>(ldc));
}

}  // namespace

void sgemm(bool transpose_b, int64_t m, int64_t n, int64_t k, float alpha, const float* a,
           int64_t lda, const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    for (int64_t i = 0; i < m; ++i) {
      float* row = c + i * ldc;
      for (int64_t j = 0; j < n; ++j) row[j] = beta == 0.0f ? 0.0f : row[j] * beta;
    }
    return;
  }
  make_blas_single_threaded();
  // One piece per thread: each BLAS call packs its own copy of the operand the pieces
  // share, so more pieces would repeat that work. The longer side of C is split, so that
  // the shared operand is the smaller one.
  const int threads = thread_count();
  const bool split_rows = m >= n;
  const int64_t extent = split_rows ? m : n;
  const int64_t pieces = std::min<int64_t>(threads, extent);
  const auto piece_flops =
      static_cast<int64_t>(std::min(2.0 * static_cast<double>(m) * static_cast<double>(n) *
                                        static_cast<double>(k) / static_cast<double>(pieces),
                                    1e15));
  // Consecutive pieces on one thread (all of them when it runs alone) make one call.
  parallel_for(pieces, piece_flops, [&](int64_t first, int64_t last) {
    const int64_t lo = extent * first / pieces, hi = extent * last / pieces;
    if (split_rows) {
      sgemm_piece(transpose_b, lo, hi, 0, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    } else {
      sgemm_piece(transpose_b, 0, m, lo, hi, k, alpha, a, lda, b, ldb, beta, c, ldc);
    }
  });
}

void sgemm_serial(bool transpose_b, int64_t m, int64_t n, int64_t k, float alpha, const float* a,
                  int64_t lda, const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  if (m == 0 || n == 0 || k == 0) {
    sgemm(transpose_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);  // nothing to multiply
    return;
  }
  make_blas_single_threaded();
  sgemm_piece(transpose_b, 0, m, 0, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

}  // namespace tensor
