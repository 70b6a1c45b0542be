// 2-D convolution over channels-last images. Eager and thread-safe; throws
// std::invalid_argument("[conv2d] ...") naming the offending shapes or values.
#pragma once

#include <utility>

#include "tensor/array.h"

namespace tensor {

// Cross-correlation of input [N, H, W, Cin] with weight [Cout, kh, kw, Cin] (one group):
// out[n, y, x, o] = sum over (i, j, c) of input[n, y*sh - ph + i*dh, x*sw - pw + j*dw, c]
// * weight[o, i, j, c], reading zeros outside the image. The result is [N, Ho, Wo, Cout]
// with Ho = (H + 2ph - dh*(kh - 1) - 1) / sh + 1 (Wo likewise), in input's dtype;
// float16 and bfloat16 are computed in float32. REQUIRES: strides and dilations >= 1,
// paddings >= 0, groups == 1.
Array conv2d(const Array& input, const Array& weight, std::pair<int, int> stride = {1, 1},
             std::pair<int, int> padding = {0, 0}, std::pair<int, int> dilation = {1, 1},
             int groups = 1);

}  // namespace tensor
