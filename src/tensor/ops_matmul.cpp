// Matrix products on CBLAS sgemm. Half-precision operands are widened to float32, and
// the float32 product is rounded back to the operands' (promoted) dtype.
#include <algorithm>
#include <limits>
#include <vector>

#include "tensor/blas.h"
#include "tensor/internal/activation_kernels.h"
#include "tensor/internal/dense_product.h"
#include "tensor/internal/ops_common.h"
#include "tensor/ops.h"

namespace tensor {

using detail::throw_invalid;

namespace {

// Below this many rows a product is a few matrix-vector products, which the BLAS serves.
constexpr int64_t kDenseProductMinRows = 8;

void check_matmul_operands(std::string_view name, const Array& a, const Array& b) {
  detail::require_floating(name, a);
  detail::require_floating(name, b);
  const int64_t limit = std::numeric_limits<int>::max();
  for (const Array* x : {&a, &b}) {
    for (int64_t d : x->shape()) {
      if (d > limit)
        throw_invalid(name, "dimension too large in shape " + format_shape(x->shape()));
    }
  }
}

// Float32 values of a block of bfloat16 weight rows (1 MiB): large enough that the BLAS
// packs x only a few times per product, small enough to stay in the outer caches while it
// is multiplied.
constexpr int64_t kWidenedBlockFloats = int64_t{256} << 10;

// c [rows, n] (holding the bias, or zeros) += x [rows, k] w^T for bfloat16 weights w [n, k].
// The weight rows are widened to float32 a block at a time, on the thread that multiplies
// that block, so that a product reads each weight once instead of widening the whole matrix
// into a buffer of twice its size and reading that again. A block's results depend only on
// x and the block, whichever thread takes it.
void add_product_bf16_weights(const float* x, int64_t rows, int64_t k, const uint16_t* w, int64_t n,
                              float* c) {
  const int64_t block = std::clamp<int64_t>(kWidenedBlockFloats / k / 16 * 16, 16, n);
  const int64_t blocks = (n + block - 1) / block;
  parallel_for(blocks, 2 * rows * block * k, [&](int64_t begin, int64_t end) {
    std::vector<float> widened(size_t(block * k));
    for (int64_t b = begin; b < end; ++b) {
      const int64_t first = b * block, count = std::min(block, n - first);
      kernels::widen_bf16(w + first * k, size_t(count * k), widened.data());
      sgemm_serial(true, rows, count, k, 1.0f, x, k, widened.data(), k, 1.0f, c + first, n);
    }
  });
}

}  // namespace

Array matmul(const Array& a_in, const Array& b_in) {
  check_matmul_operands("matmul", a_in, b_in);
  if (a_in.ndim() == 0 || b_in.ndim() == 0) {
    throw_invalid("matmul", "operands must have at least one axis, got shapes " +
                                format_shape(a_in.shape()) + " and " + format_shape(b_in.shape()));
  }
  const bool a_vector = a_in.ndim() == 1;
  const bool b_vector = b_in.ndim() == 1;
  const Array a2 = a_vector ? expand_dims(a_in, 0) : a_in;
  const Array b2 = b_vector ? expand_dims(b_in, 1) : b_in;
  const int64_t m = a2.shape(-2);
  const int64_t k = a2.shape(-1);
  const int64_t n = b2.shape(-1);
  if (b2.shape(-2) != k) {
    throw_invalid("matmul", "inner dimensions differ: shapes " + format_shape(a_in.shape()) +
                                " and " + format_shape(b_in.shape()));
  }
  const Shape a_batch(a2.shape().begin(), a2.shape().end() - 2);
  const Shape b_batch(b2.shape().begin(), b2.shape().end() - 2);
  Shape batch;
  try {
    batch = broadcast_shapes(a_batch, b_batch);
  } catch (const std::invalid_argument&) {
    throw_invalid("matmul", "batch dimensions of shapes " + format_shape(a_in.shape()) + " and " +
                                format_shape(b_in.shape()) + " cannot be broadcast");
  }
  const Dtype dtype = promote_types(a_in.dtype(), b_in.dtype());
  const Array a = astype(a2, Dtype::float32);
  const Array b = astype(b2, Dtype::float32);

  Shape out_shape = batch;
  out_shape.push_back(m);
  out_shape.push_back(n);
  Array out(out_shape, Dtype::float32);
  const float* pa = a.data<float>();
  const float* pb = b.data<float>();
  float* po = out.data<float>();
  if (b_batch.empty() || shape_size(b_batch) == 1) {
    // One right-hand matrix: fold every batch of a into the rows of one product.
    const int64_t batches = shape_size(batch);
    if (shape_size(a_batch) == batches) {
      sgemm(false, batches * m, n, k, 1.0f, pa, k, pb, n, 0.0f, po, n);
    } else {
      for (int64_t i = 0; i < batches; ++i)
        sgemm(false, m, n, k, 1.0f, pa, k, pb, n, 0.0f, po + i * m * n, n);
    }
  } else {
    const std::vector<int64_t> sa = detail::broadcast_strides(a_batch, batch);
    const std::vector<int64_t> sb = detail::broadcast_strides(b_batch, batch);
    const int64_t batches = shape_size(batch);
    for (int64_t i = 0; i < batches; ++i) {
      int64_t rest = i, ia = 0, ib = 0;
      for (size_t axis = batch.size(); axis-- > 0;) {
        const int64_t index = rest % batch[axis];
        rest /= batch[axis];
        ia += index * sa[axis];
        ib += index * sb[axis];
      }
      sgemm(false, m, n, k, 1.0f, pa + ia * m * k, k, pb + ib * k * n, n, 0.0f, po + i * m * n, n);
    }
  }
  Array result = astype(out, dtype);
  if (a_vector) result = squeeze(result, -2);
  if (b_vector) result = squeeze(result, -1);
  return result;
}

Array addmm(const Array& c, const Array& a, const Array& b, float alpha, float beta) {
  const Array product = matmul(a, b);
  Array scaled = alpha == 1.0f ? product : multiply(product, alpha);
  Array bias = beta == 1.0f ? c : multiply(c, beta);
  return add(bias, scaled);
}

Array linear(const Array& x, const Array& weight, const std::optional<Array>& bias) {
  check_matmul_operands("linear", x, weight);
  if (x.ndim() < 1 || weight.ndim() != 2 || x.shape(-1) != weight.shape(1)) {
    throw_invalid("linear", "input " + format_shape(x.shape()) + " does not match weight " +
                                format_shape(weight.shape()) + " ([out, in])");
  }
  const int64_t out_features = weight.shape(0);
  if (bias && (bias->ndim() != 1 || bias->shape(0) != out_features)) {
    throw_invalid("linear", "bias " + format_shape(bias->shape()) + " does not match weight " +
                                format_shape(weight.shape()));
  }
  Dtype dtype = promote_types(x.dtype(), weight.dtype());
  if (bias) dtype = promote_types(dtype, bias->dtype());
  const int64_t k = weight.shape(1);
  const int64_t rows = shape_size(Shape(x.shape().begin(), x.shape().end() - 1));
  Shape out_shape = x.shape();
  out_shape.back() = out_features;
  // float32 and bfloat16 products of enough rows run on the AVX-512 kernels when the
  // processor has them (bfloat16 without widening the weights).
  if (x.dtype() == weight.dtype() && rows >= kDenseProductMinRows &&
      kernels::dense_product_supported(x.dtype())) {
    Array out({rows, out_features}, Dtype::float32);
    const std::optional<Array> bias32 =
        bias ? std::optional<Array>(astype(*bias, Dtype::float32)) : std::nullopt;
    kernels::dense_product_rows(x.raw_data(), rows, k, x.dtype(), weight.raw_data(), out_features,
                                bias32 ? bias32->data<float>() : nullptr, out.data<float>());
    return astype(reshape(out, out_shape), dtype);
  }
  Array out = bias ? broadcast_to(astype(*bias, Dtype::float32), {rows, out_features})
                   : zeros({rows, out_features}, Dtype::float32);
  const Array xf = astype(x, Dtype::float32);
  if (weight.dtype() == Dtype::bfloat16 && k > 0) {
    add_product_bf16_weights(xf.data<float>(), rows, k,
                             static_cast<const uint16_t*>(weight.raw_data()), out_features,
                             out.data<float>());
    return astype(reshape(out, out_shape), dtype);
  }
  const Array wf = astype(weight, Dtype::float32);
  sgemm(true, rows, out_features, k, 1.0f, xf.data<float>(), k, wf.data<float>(), k,
        bias ? 1.0f : 0.0f, out.data<float>(), out_features);
  return astype(reshape(out, out_shape), dtype);
}

}  // namespace tensor
