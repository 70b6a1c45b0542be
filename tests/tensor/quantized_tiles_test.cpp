// The frame of the tile kernels: which row tiles and rows of x each kernel call gets. Row
// tiles go in pairs only with enough rows of x, only within one matrix and one piece of
// work; every row tile and row of x is covered once, on one thread or shared out.
#include "tensor/internal/quantized_tiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

namespace tensor::kernels {
namespace {

// One kernel call: which matrix, its rows [first_row, first_row + rows), how many row
// tiles, and rows [x_first, x_first + x_rows) of x.
struct Call {
  int matrix;
  int64_t first_row, rows, tiles, x_first, x_rows;
  bool operator==(const Call& o) const {
    return std::tie(matrix, first_row, rows, tiles, x_first, x_rows) ==
           std::tie(o.matrix, o.first_row, o.rows, o.tiles, o.x_first, o.x_rows);
  }
};

void PrintTo(const Call& c, std::ostream* os) {
  *os << "{matrix " << c.matrix << ", rows " << c.first_row << " + " << c.rows << ", " << c.tiles
      << " tiles, x " << c.x_first << " + " << c.x_rows << "}";
}

// The calls of run_row_tiles<16> over matrices of 48, 19 and 37 rows (3, 2 and 3 row
// tiles), with m rows of x, in order: the 8 row tiles cut into `pieces` pieces for one
// thread, or with no pieces given, shared out by the thread pool.
std::vector<Call> Calls(int64_t m, std::optional<int64_t> pieces) {
  const int64_t row_counts[] = {48, 19, 37};
  std::vector<TiledMatrix> ws;
  int outs[3];
  std::vector<void*> out_pointers;
  for (int i = 0; i < 3; ++i) {
    TiledMatrix w;
    w.rows = row_counts[i];
    w.cols = 1 << 20;  // costly enough for the pool to share it out
    ws.push_back(w);
    out_pointers.push_back(&outs[i]);
  }
  std::optional<detail::WorkShares> shares;
  std::optional<Ranges> ranges;
  if (pieces) {
    shares.emplace(8, *pieces, 1);
    ranges.emplace(&*shares, 0, 0);
  }
  std::mutex mutex;
  std::vector<Call> calls;
  run_row_tiles<16>(
      ws.data(), out_pointers.data(), ws.size(), m, ranges ? &*ranges : nullptr, [] { return 0; },
      [&](int, const RowTileWork& work, int64_t i, auto rows, auto tiles) {
        const int matrix = static_cast<int>(static_cast<int*>(work.out) - outs);
        const std::lock_guard<std::mutex> lock(mutex);
        calls.push_back({matrix, work.first_row, work.rows, static_cast<int64_t>(tiles.value), i,
                         static_cast<int64_t>(rows.value)});
      });
  std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) {
    return std::tie(a.matrix, a.first_row, a.x_first) < std::tie(b.matrix, b.first_row, b.x_first);
  });
  return calls;
}

TEST(TileFrame, PairsRowTilesOnlyWithManyRowsWithinOneMatrixAndPiece) {
  // With 17 rows of x: four, four, four, four and one, for each of the works: matrix, first
  // row, rows and row tiles.
  struct Work {
    int matrix;
    int64_t first_row, rows, tiles;
  };
  const auto with_x = [](std::vector<Work> works) {
    std::vector<Call> calls;
    for (const Work& w : works) {
      for (const auto& [first, rows] :
           {std::pair<int64_t, int64_t>{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 1}}) {
        calls.push_back({w.matrix, w.first_row, w.rows, w.tiles, first, rows});
      }
    }
    return calls;
  };
  // One piece: pairs wherever the next row tile is in the same matrix.
  EXPECT_EQ(Calls(17, 1),
            with_x({{0, 0, 32, 2}, {0, 32, 16, 1}, {1, 0, 19, 2}, {2, 0, 32, 2}, {2, 32, 5, 1}}));
  // Shared out by the pool: pieces of whole pairs (tiles 0-1, 2-3, 4-5, 6-7 of all).
  EXPECT_EQ(Calls(17, std::nullopt), with_x({{0, 0, 32, 2},
                                             {0, 32, 16, 1},
                                             {1, 0, 16, 1},
                                             {1, 16, 3, 1},
                                             {2, 0, 16, 1},
                                             {2, 16, 21, 2}}));
  // Pieces of one row tile each: no pairs.
  EXPECT_EQ(Calls(17, 8), with_x({{0, 0, 16, 1},
                                  {0, 16, 16, 1},
                                  {0, 32, 16, 1},
                                  {1, 0, 16, 1},
                                  {1, 16, 3, 1},
                                  {2, 0, 16, 1},
                                  {2, 16, 16, 1},
                                  {2, 32, 5, 1}}));
  // Too few rows of x: no pairs, and the rows four at a time, then one by one.
  const std::vector<Call> few = Calls(6, 1);
  ASSERT_EQ(few.size(), 8u * 3);
  for (size_t i = 0; i < few.size(); ++i) {
    EXPECT_EQ(few[i].tiles, 1) << i;
    EXPECT_EQ(few[i].x_first, std::vector<int64_t>({0, 4, 5})[i % 3]) << i;
  }
}

}  // namespace
}  // namespace tensor::kernels
