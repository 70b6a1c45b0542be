// This machine's own limits, measured in-process so that every benchmark in the binary
// can report the fraction of them it reaches (the `ratio` counter): sustained read
// bandwidth, the float32 FMA register peak and sgemm throughput, all with every thread
// of the tensor layer. The peak and sgemm figures are measured once on first use and cached: the
// best of several runs, since a limit is what the machine can do and other processes only
// slow a run down. Read bandwidth varies too much with the load of a shared machine for
// that; memory-bound benchmarks read the bandwidth array side by side with their kernel
// (bench_report.h). The functions are not thread-safe.
#pragma once

#include <cstdint>

namespace bench {

// Float operations per second of independent fused multiply-adds held in registers.
double fp32_peak_flops();
// Float operations per second of tensor::sgemm computing [m, k] x [k, n] (B transposed,
// as the weights of a linear layer are stored).
double sgemm_flops(int64_t m, int64_t n, int64_t k);

// The 1 GiB float array the bandwidth is measured on, and its element count.
const float* bandwidth_array();
inline constexpr int64_t kBandwidthFloats = int64_t{1} << 28;

// One timed pass of each measurement, for the benchmarks that show them.
// Sums a float array of n elements with every thread and returns the sum.
double sum_array(const float* data, int64_t n);
// Runs `iterations` rounds of register FMAs on every thread; returns the float operations.
double fma_rounds(int64_t iterations);

// The shortest of a few timings of fn(), in seconds.
template <class Fn>
double best_seconds(Fn&& fn, int runs);

}  // namespace bench

#include <algorithm>
#include <chrono>
#include <limits>

template <class Fn>
double bench::best_seconds(Fn&& fn, int runs) {
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}
