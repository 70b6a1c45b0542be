// Measurement kernels of machine_limits.h, compiled for every Highway target.
#include "machine_limits.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "tensor/array.h"
#include "tensor/blas.h"
#include "tensor/parallel.h"

#undef HWY_TARGET_INCLUDE
// Found through the project's src/ include directory.
#define HWY_TARGET_INCLUDE "../bench/common/machine_limits.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
// Must come after foreach_target.h.
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace bench {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

double SumArray(const float* data, int64_t n) {
  const hn::ScalableTag<float> df;
  const int64_t lanes = static_cast<int64_t>(hn::Lanes(df));
  // Eight independent sums keep enough loads in flight to saturate the memory system.
  const int64_t step = 8 * lanes, steps = n / step;
  double total = 0.0;
  std::mutex total_mutex;
  tensor::parallel_ranges(steps, step, [&](tensor::Ranges& ranges) {
    auto a0 = hn::Zero(df), a1 = hn::Zero(df), a2 = hn::Zero(df), a3 = hn::Zero(df);
    auto a4 = hn::Zero(df), a5 = hn::Zero(df), a6 = hn::Zero(df), a7 = hn::Zero(df);
    int64_t begin, end;
    while (ranges.next(begin, end)) {
      for (int64_t i = begin * step; i < end * step; i += step) {
        a0 = hn::Add(a0, hn::Load(df, data + i));
        a1 = hn::Add(a1, hn::Load(df, data + i + lanes));
        a2 = hn::Add(a2, hn::Load(df, data + i + 2 * lanes));
        a3 = hn::Add(a3, hn::Load(df, data + i + 3 * lanes));
        a4 = hn::Add(a4, hn::Load(df, data + i + 4 * lanes));
        a5 = hn::Add(a5, hn::Load(df, data + i + 5 * lanes));
        a6 = hn::Add(a6, hn::Load(df, data + i + 6 * lanes));
        a7 = hn::Add(a7, hn::Load(df, data + i + 7 * lanes));
      }
    }
    a0 = hn::Add(hn::Add(a0, a1), hn::Add(a2, a3));
    a4 = hn::Add(hn::Add(a4, a5), hn::Add(a6, a7));
    const double sum = hn::GetLane(hn::SumOfLanes(df, hn::Add(a0, a4)));
    const std::lock_guard<std::mutex> lock(total_mutex);
    total += sum;
  });
  for (int64_t j = steps * step; j < n; ++j) total += data[j];
  return total;
}

// Independent accumulators: two FMA pipes with four cycles of latency need at least 8
// chains in flight. 16 leave headroom where there are 32 vector registers (AVX-512, NEON);
// x86 targets below AVX-512 have 16, which 16 chains and the two constants would overflow:
// the spills halved the measured peak of an AVX2 machine. 12 fit there.
#if HWY_ARCH_X86 && HWY_TARGET > HWY_AVX3
constexpr int kChains = 12;
#else
constexpr int kChains = 16;
#endif

double FmaRounds(int64_t iterations) {
  const int threads = tensor::thread_count();
  std::atomic<int> kept{0};
  // One piece per thread, each far above the threshold for running in parallel.
  tensor::parallel_for(threads, iterations, [&](int64_t begin, int64_t end) {
    const hn::ScalableTag<float> df;
    const auto mul = hn::Set(df, 0.999999f), add = hn::Set(df, 1e-6f);
    for (int64_t piece = begin; piece < end; ++piece) {
      hn::Vec<decltype(df)> acc[kChains];
      for (int j = 0; j < kChains; ++j) acc[j] = hn::Set(df, static_cast<float>(j));
      for (int64_t i = 0; i < iterations; ++i) {
        for (int j = 0; j < kChains; ++j) acc[j] = hn::MulAdd(acc[j], mul, add);
      }
      auto sum = acc[0];
      for (int j = 1; j < kChains; ++j) sum = hn::Add(sum, acc[j]);
      // Keeps the loop alive: the sum is never that large.
      if (hn::GetLane(sum) > 1e30f) kept.fetch_add(1);
    }
  });
  const hn::ScalableTag<float> df;
  return 2.0 * kChains * static_cast<double>(hn::Lanes(df)) * static_cast<double>(iterations) *
             threads +
         kept.load();
}

}  // namespace HWY_NAMESPACE
}  // namespace bench
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace bench {

HWY_EXPORT(SumArray);
HWY_EXPORT(FmaRounds);

double sum_array(const float* data, int64_t n) { return HWY_DYNAMIC_DISPATCH(SumArray)(data, n); }
double fma_rounds(int64_t iterations) { return HWY_DYNAMIC_DISPATCH(FmaRounds)(iterations); }

// From the tensor layer's allocator, so that it lies in the same kind of pages as the
// arrays it is compared with; first touched by the threads that will read it, so its
// pages sit near them.
const float* bandwidth_array() {
  static const tensor::Array data = [] {
    tensor::Array a({kBandwidthFloats}, tensor::Dtype::float32);
    float* values = a.data<float>();
    tensor::parallel_for(kBandwidthFloats, 1, [&](int64_t begin, int64_t end) {
      std::fill(values + begin, values + end, 1.0f);
    });
    return a;
  }();
  return data.data<float>();
}

double fp32_peak_flops() {
  static const double value = [] {
    constexpr int64_t kIterations = 20'000'000;
    double flops = 0;
    const double seconds = best_seconds([&] { flops = fma_rounds(kIterations); }, 10);
    return flops / seconds;
  }();
  return value;
}

double sgemm_flops(int64_t m, int64_t n, int64_t k) {
  static std::map<std::tuple<int64_t, int64_t, int64_t>, double> cache;
  const auto key = std::make_tuple(m, n, k);
  if (const auto it = cache.find(key); it != cache.end()) return it->second;
  std::vector<float> a(m * k, 0.5f), b(n * k, 0.25f), c(m * n);
  const auto run = [&] {
    tensor::sgemm(true, m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f, c.data(), n);
  };
  run();  // warm-up: threads and packing buffers
  const double flops = 2.0 * m * n * k / best_seconds(run, 10);
  cache[key] = flops;
  return flops;
}

}  // namespace bench
#endif  // HWY_ONCE
