#include "bench_report.h"

namespace bench {

void report_flops(benchmark::State& state, double flops_per_call, double seconds_per_call,
                  double limit_flops) {
  const double flops = flops_per_call / seconds_per_call;
  state.counters["GFLOPS"] = flops * 1e-9;
  state.counters["ratio"] = flops / limit_flops;
  state.counters["peak_fraction"] = flops / fp32_peak_flops();
}

}  // namespace bench
