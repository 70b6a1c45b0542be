// Timing and counters shared by the tensor benchmarks: each benchmark times its calls in
// real (wall-clock) time, since the kernels run on every thread, and reports rates
// against the machine's measured limits (machine_limits.h).
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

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

// Sets GFLOPS, `ratio` (fraction of limit_flops, what the kernel is compared with) and
// `peak_fraction` (fraction of the float32 FMA register peak).
void report_flops(benchmark::State& state, double flops_per_call, double seconds_per_call,
                  double limit_flops);

}  // namespace bench
