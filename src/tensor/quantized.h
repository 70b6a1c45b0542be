// Affine group quantization of matrices and products with quantized matrices.
//
// Layout: a logical [rows, cols] matrix with b bits and group size g is `weight` uint32
// [rows, cols*b/32], `scales` and `biases` [rows, cols/g]; value = scale*q + bias of its
// group. Every row of `weight` is a little-endian bit stream of b-bit values: for 4 and 8
// bits that is value j of a word in bits b*j .. b*j+b-1; for 3, 5 and 6 bits each pack of
// 8 values fills b bytes. All functions are eager and thread-safe; they throw
// std::invalid_argument("[op] ...") naming the offending shapes or values.
#pragma once

#include <array>
#include <string>
#include <tuple>

#include "tensor/array.h"

namespace tensor {

// The bit widths and group sizes of the layout; error texts are built from these lists.
inline constexpr std::array<int, 5> kQuantizedBits{3, 4, 5, 6, 8};
inline constexpr std::array<int, 3> kQuantizedGroupSizes{32, 64, 128};

// Quantizes the float matrix w ([..., cols], cols a multiple of group_size) per group of
// group_size values along the last axis: bias = the group's minimum, scale = (max - min)
// / (2^bits - 1) (at least 1e-7, so a constant group keeps its value exactly with q = 0),
// both rounded to w's dtype first; then q = round((w - bias) / scale) clamped to
// [0, 2^bits - 1]. Returns (weight uint32 [..., cols*bits/32], scales, biases [...,
// cols/group_size]), scales and biases in w's dtype. Throws on a non-finite value.
std::tuple<Array, Array, Array> quantize(const Array& w, int group_size = 64, int bits = 4);

// The float matrix [rows, cols] that (w [rows, cols*bits/32], scales, biases) describe,
// in the scales' dtype.
Array dequantize(const Array& w, const Array& scales, const Array& biases, int group_size = 64,
                 int bits = 4);

// x @ dequantize(w).T when transpose (w packs [n, k]), else x @ dequantize(w) (w packs
// [k, n]); x is [..., k] float32, bfloat16 or float16, the result [..., n] in x's dtype.
// Computed from the packed words without materialising the float matrix; accumulates in
// float32.
Array quantized_matmul(const Array& x, const Array& w, const Array& scales, const Array& biases,
                       bool transpose = true, int group_size = 64, int bits = 4);

}  // namespace tensor
