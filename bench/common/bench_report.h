// Timing and counters shared by the benchmarks: each benchmark times its calls in
// real (wall-clock) time, since the kernels run on every thread, and reports rates
// against the machine's measured limits (machine_limits.h).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "machine_limits.h"

namespace bench {

// Runs the benchmark loop calling fn() once per iteration; returns seconds per call.
template <class Fn>
double time_calls(benchmark::State& state, Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) fn();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return seconds / static_cast<double>(state.iterations());
}

// A memory-bound kernel's timing with the read bandwidth measured side by side.
struct StreamingTiming {
  double seconds_per_call;
  double bandwidth;  // bytes per second of the reference read over the same period
};

// Runs the benchmark loop calling fn(i) once per iteration, i cycling through [0,
// calls_per_pass). After every pass a summing read of bytes_per_pass from the bandwidth
// array (machine_limits.h) runs outside the benchmark's timing, so that the kernel and the
// machine's bandwidth are measured over the same seconds: on a shared machine the
// bandwidth left by other processes changes from second to second.
template <class Fn>
StreamingTiming time_streaming_calls(benchmark::State& state, int64_t calls_per_pass,
                                     int64_t bytes_per_pass, Fn&& fn);

// Sets GFLOPS, `ratio` (fraction of limit_flops, what the kernel is compared with) and
// `peak_fraction` (fraction of the float32 FMA register peak).
void report_flops(benchmark::State& state, double flops_per_call, double seconds_per_call,
                  double limit_flops);

}  // namespace bench

template <class Fn>
bench::StreamingTiming bench::time_streaming_calls(benchmark::State& state,
                                                   int64_t calls_per_pass,
                                                   int64_t bytes_per_pass, Fn&& fn) {
  using Clock = std::chrono::steady_clock;
  const float* reference = bandwidth_array();
  const int64_t floats = std::min(bytes_per_pass / 4, kBandwidthFloats);
  int64_t offset = 0, reference_floats = 0, calls = 0;
  double kernel_seconds = 0, reference_seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    fn(calls % calls_per_pass);
    kernel_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (++calls % calls_per_pass != 0) continue;
    state.PauseTiming();
    if (offset + floats > kBandwidthFloats) offset = 0;
    const auto read_start = Clock::now();
    benchmark::DoNotOptimize(sum_array(reference + offset, floats));
    reference_seconds += std::chrono::duration<double>(Clock::now() - read_start).count();
    reference_floats += floats;
    offset += floats;
    state.ResumeTiming();
  }
  if (reference_floats == 0) {  // fewer calls than one pass: one read to compare with
    const auto read_start = Clock::now();
    benchmark::DoNotOptimize(sum_array(reference, floats));
    reference_seconds = std::chrono::duration<double>(Clock::now() - read_start).count();
    reference_floats = floats;
  }
  return {kernel_seconds / static_cast<double>(calls),
          static_cast<double>(reference_floats) * 4 / reference_seconds};
}
