/*
 * Separates stalled calls from normal ones by their median and turns a kernel's time into rates
 * against measured limits.
 */
#include "bench_report.h"

#include <algorithm>

namespace bench {

KeptTimes without_stalls(const std::vector<double>& seconds) {
  std::vector<double> sorted = seconds;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
  KeptTimes kept;
  for (const double s : seconds) {
    // For 1, 1, 1, 10 the median is 1 and only 10 exceeds 3: three kept, summing to 3.
    if (s > kStallFactor * median) {
      ++kept.stalls;
    } else {
      ++kept.kept;
      kept.seconds += s;
    }
  }
  return kept;
}

void report_flops(benchmark::State& state, double flops_per_call, double seconds_per_call,
                  double limit_flops) {
  const double flops = flops_per_call / seconds_per_call;
  state.counters["GFLOPS"] = flops * 1e-9;
  state.counters["ratio"] = flops / limit_flops;
  state.counters["peak_fraction"] = flops / fp32_peak_flops();
}

}  // namespace bench
