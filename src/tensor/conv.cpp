// conv2d as blocks of im2col rows times the weight matrix: each block of output pixels
// gathers its receptive fields into a buffer and multiplies it with the [Cout, kh*kw*Cin]
// weight, through the AVX-512 dense products where the processor has them for the operands'
// dtype, otherwise through CBLAS sgemm on float32 copies (blocks sized for the last-level
// cache).
#include "tensor/conv.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "tensor/blas.h"
#include "tensor/internal/dense_product.h"
#include "tensor/internal/ops_common.h"
#include "tensor/ops.h"

namespace tensor {
namespace {

using detail::throw_invalid;

// Patch rows per block: a buffer of about 8 MiB, a share of the last-level cache that
// leaves room for the weight matrix.
constexpr int64_t kBlockBytes = int64_t{8} << 20;

struct ConvShape {
  int64_t n, h, w, cin, cout, kh, kw, ho, wo;
  int sh, sw, ph, pw, dh, dw;
};

// Patch rows per block for the AVX-512 products: about 2 MiB, so that a block's packed rows
// stay in the mid-level cache while every weight row passes over them.
constexpr int64_t kPackedBlockBytes = int64_t{2} << 20;

// Writes the receptive fields of output pixels [first, first + count) as rows of
// kh*kw*cin values (zeros outside the image). T is float, or uint16_t for the bits of
// 16-bit floats (whose zero is all zero bits).
template <class T>
void gather_patches(const T* input, const ConvShape& s, int64_t first, int64_t count, T* patches) {
  const int64_t row = s.kh * s.kw * s.cin;
  parallel_for(count, row, [&](int64_t begin, int64_t end) {
    for (int64_t p = begin; p < end; ++p) {
      const int64_t pixel = first + p;
      const int64_t img = pixel / (s.ho * s.wo), y = pixel / s.wo % s.ho, x = pixel % s.wo;
      T* dst = patches + p * row;
      for (int64_t i = 0; i < s.kh; ++i) {
        const int64_t iy = y * s.sh - s.ph + i * s.dh;
        for (int64_t j = 0; j < s.kw; ++j, dst += s.cin) {
          const int64_t ix = x * s.sw - s.pw + j * s.dw;
          if (iy < 0 || iy >= s.h || ix < 0 || ix >= s.w) {
            std::fill(dst, dst + s.cin, T{});
          } else {
            std::memcpy(dst, input + ((img * s.h + iy) * s.w + ix) * s.cin, s.cin * sizeof(T));
          }
        }
      }
    }
  });
}

}  // namespace

Array conv2d(const Array& input, const Array& weight, std::pair<int, int> stride,
             std::pair<int, int> padding, std::pair<int, int> dilation, int groups) {
  constexpr std::string_view op = "conv2d";
  detail::require_floating(op, input);
  detail::require_floating(op, weight);
  if (groups != 1) throw_invalid(op, "only groups = 1 is supported, got " + std::to_string(groups));
  if (input.ndim() != 4 || weight.ndim() != 4 || weight.shape(3) != input.shape(3)) {
    throw_invalid(op, "needs input [N, H, W, Cin] and weight [Cout, kh, kw, Cin], got input " +
                          format_shape(input.shape()) + " and weight " +
                          format_shape(weight.shape()));
  }
  if (stride.first < 1 || stride.second < 1 || dilation.first < 1 || dilation.second < 1 ||
      padding.first < 0 || padding.second < 0) {
    throw_invalid(op, "strides and dilations must be at least 1 and paddings not negative");
  }
  ConvShape s{input.shape(0),
              input.shape(1),
              input.shape(2),
              input.shape(3),
              weight.shape(0),
              weight.shape(1),
              weight.shape(2),
              0,
              0,
              stride.first,
              stride.second,
              padding.first,
              padding.second,
              dilation.first,
              dilation.second};
  const int64_t span_h = s.dh * (s.kh - 1) + 1, span_w = s.dw * (s.kw - 1) + 1;
  if (s.h + 2 * s.ph < span_h || s.w + 2 * s.pw < span_w) {
    throw_invalid(op, "the kernel " + format_shape(weight.shape()) +
                          " with this dilation is larger than the padded input " +
                          format_shape(input.shape()));
  }
  s.ho = (s.h + 2 * s.ph - span_h) / s.sh + 1;
  s.wo = (s.w + 2 * s.pw - span_w) / s.sw + 1;

  Array out({s.n, s.ho, s.wo, s.cout}, Dtype::float32);
  const int64_t pixels = s.n * s.ho * s.wo, depth = s.kh * s.kw * s.cin;
  if (depth == 0) {
    std::fill(out.data<float>(), out.data<float>() + out.size(), 0.0f);
  } else if (pixels > 0 && s.cout > 0 && input.dtype() == weight.dtype() &&
             kernels::dense_product_supported(input.dtype())) {
    // float32 and bfloat16 run on the AVX-512 products, bfloat16 without widening.
    const int64_t element = int64_t(size_of(input.dtype()));
    const int64_t block =
        std::clamp<int64_t>(kPackedBlockBytes / (depth * element) / 32 * 32, 32, pixels);
    std::vector<uint8_t> patches(size_t(block * depth * element));
    for (int64_t first = 0; first < pixels; first += block) {
      const int64_t count = std::min(block, pixels - first);
      if (element == 4) {
        gather_patches(input.data<float>(), s, first, count,
                       reinterpret_cast<float*>(patches.data()));
      } else {
        gather_patches(static_cast<const uint16_t*>(input.raw_data()), s, first, count,
                       reinterpret_cast<uint16_t*>(patches.data()));
      }
      kernels::dense_product_rows(patches.data(), count, depth, input.dtype(), weight.raw_data(),
                                  s.cout, nullptr, out.data<float>() + first * s.cout);
    }
  } else if (pixels > 0 && s.cout > 0) {
    const Array in = astype(input, Dtype::float32);
    const Array wt = astype(weight, Dtype::float32);
    const int64_t block =
        std::clamp<int64_t>(kBlockBytes / (std::max<int64_t>(depth, 1) * 4), 1, pixels);
    std::vector<float> patches(block * depth);
    for (int64_t first = 0; first < pixels; first += block) {
      const int64_t count = std::min(block, pixels - first);
      gather_patches(in.data<float>(), s, first, count, patches.data());
      sgemm(true, count, s.cout, depth, 1.0f, patches.data(), depth, wt.data<float>(), depth, 0.0f,
            out.data<float>() + first * s.cout, s.cout);
    }
  }
  return input.dtype() == Dtype::float32 ? out : astype(out, input.dtype());
}

}  // namespace tensor
