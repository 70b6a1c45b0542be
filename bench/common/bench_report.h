// Timing and counters shared by the benchmarks: each benchmark times its calls in
// real (wall-clock) time, since the kernels run on every thread, and reports rates
// against the machine's measured limits (machine_limits.h).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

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
  int64_t stalls;    // calls and reads left out of both as stalls (see below)
};

// A call or read that takes more than this many times the median of its kind is a stall:
// the system took the core away. A virtual machine's host can stop a virtual core for 100
// ms at a time (the machine of the decoding figures did, about once a second; a 32-step
// run's mean grew by half with one such stop), which says nothing about the kernel.
inline constexpr double kStallFactor = 3.0;

// Of the durations `seconds`, those that are not stalls: their number and sum, and how
// many are stalls.
struct KeptTimes {
  int64_t kept = 0, stalls = 0;
  double seconds = 0;
};
KeptTimes without_stalls(const std::vector<double>& seconds);

// Runs the benchmark loop calling fn(i) once per iteration, i cycling through [0,
// calls_per_pass). After every pass a summing read of bytes_per_pass from the bandwidth
// array (machine_limits.h) runs outside the benchmark's timing, so that the kernel and the
// machine's bandwidth are measured over the same seconds: on a shared machine the
// bandwidth left by other processes changes from second to second. Stalled calls and
// reads count in neither figure.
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
  int64_t offset = 0, calls = 0;
  std::vector<double> call_seconds, read_seconds;
  call_seconds.reserve(static_cast<size_t>(state.max_iterations));
  const auto read = [&] {
    if (offset + floats > kBandwidthFloats) offset = 0;
    const auto read_start = Clock::now();
    benchmark::DoNotOptimize(sum_array(reference + offset, floats));
    read_seconds.push_back(std::chrono::duration<double>(Clock::now() - read_start).count());
    offset += floats;
  };
  for (auto _ : state) {
    const auto start = Clock::now();
    fn(calls % calls_per_pass);
    call_seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (++calls % calls_per_pass != 0) continue;
    state.PauseTiming();
    read();
    state.ResumeTiming();
  }
  if (read_seconds.empty()) read();  // fewer calls than one pass: one read to compare with
  const KeptTimes kept_calls = without_stalls(call_seconds);
  const KeptTimes kept_reads = without_stalls(read_seconds);
  return {kept_calls.seconds / static_cast<double>(kept_calls.kept),
          static_cast<double>(kept_reads.kept * floats * 4) / kept_reads.seconds,
          kept_calls.stalls + kept_reads.stalls};
}
