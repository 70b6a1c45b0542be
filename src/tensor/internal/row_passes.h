// How the one-row quantized products walk a packed matrix: every thread takes pieces of
// rows, prefetches the first rows of each piece that does not continue its previous one
// (the kernels' own prefetches run a fixed distance ahead and so miss them), and computes
// a piece in passes of several rows, then single rows. Internal to the tensor library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "tensor/internal/quantized_kernels.h"
#include "tensor/parallel.h"

namespace tensor::kernels {

// Prefetches rows [first, last) of w: their packed words, scales and biases.
inline void prefetch_rows(const PackedMatrix& w, int64_t first, int64_t last) {
  const auto prefetch = [](const void* base, int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; i += 64)
      __builtin_prefetch(static_cast<const char*>(base) + i);
  };
  const int64_t row_bytes = w.cols * w.bits / 8;
  const int64_t param_bytes = w.cols / w.group_size * (w.params_bf16 ? 2 : 4);
  prefetch(w.weight, first * row_bytes, last * row_bytes);
  prefetch(w.scales, first * param_bytes, last * param_bytes);
  prefetch(w.biases, first * param_bytes, last * param_bytes);
}

// Calls pass(r0, std::integral_constant<size_t, k>(), scratch) over every row of w in
// parallel, k = kPassRows rows from r0, or 1 for the last rows of the matrix. Each thread
// prefetches warm_rows rows wherever it starts on a new stretch of rows, and makes its
// scratch = make_scratch() once, after its first prefetches. Small matrices run on the
// calling thread alone.
template <size_t kPassRows, class MakeScratch, class Pass>
void for_each_row_pass(const PackedMatrix& w, int64_t warm_rows, MakeScratch&& make_scratch,
                       Pass&& pass) {
  constexpr auto kRows = static_cast<int64_t>(kPassRows);
  const int64_t passes = (w.rows + kRows - 1) / kRows;
  parallel_ranges(passes, kRows * w.cols, [&](Ranges& ranges) {
    std::optional<std::invoke_result_t<MakeScratch&>> scratch;
    int64_t begin, end, previous_end = -1;
    while (ranges.next(begin, end)) {
      const int64_t first = begin * kRows, last = std::min(end * kRows, w.rows);
      if (begin != previous_end) prefetch_rows(w, first, std::min(last, first + warm_rows));
      previous_end = end;
      // Made after the first prefetches, so that it overlaps their misses.
      if (!scratch) scratch.emplace(make_scratch());
      int64_t r0 = first;
      for (; r0 + kRows <= last; r0 += kRows) {
        pass(r0, std::integral_constant<size_t, kPassRows>(), *scratch);
      }
      for (; r0 < last; ++r0) pass(r0, std::integral_constant<size_t, 1>(), *scratch);
    }
  });
}

}  // namespace tensor::kernels
