/*
 * Turns the array layer's size_t memory figures into clamped int64 byte counts and does the budget
 * arithmetic on them. The overloads without figures read the current device values and pass them
 * to the overloads that take figures, so the rules live in one place. Pinning and unpinning both
 * set the process-wide wired limit and hand back the previous one, which a caller can keep.
 */
#include "model_common/device_budget.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <string>

#include "tensor/memory.h"

namespace model_common {
namespace {

constexpr int64_t kMaxBytes = std::numeric_limits<int64_t>::max();

int64_t toInt64(size_t bytes) { return static_cast<int64_t>(std::min<size_t>(bytes, kMaxBytes)); }

// A missing key and an entry of another type both read as 0, which availableBytes() treats as
// having no figure for the working set.
int64_t deviceFigure(const std::string& key) {
  const auto info = tensor::device_info();
  const auto it = info.find(key);
  if (it == info.end()) return 0;
  const size_t* bytes = std::get_if<size_t>(&it->second);
  return bytes ? toInt64(*bytes) : 0;
}

}  // namespace

int64_t DeviceBudget::totalMemory() { return deviceFigure("memory_size"); }

int64_t DeviceBudget::maxRecommendedWorkingSet() {
  return deviceFigure("max_recommended_working_set_size");
}

int64_t DeviceBudget::activeMemory() { return toInt64(tensor::get_active_memory()); }

std::optional<int64_t> DeviceBudget::availableBytes() {
  return availableBytes(maxRecommendedWorkingSet(), activeMemory());
}

bool DeviceBudget::canFit(int64_t modelBytes) {
  return canFit(modelBytes, maxRecommendedWorkingSet(), activeMemory());
}

std::optional<int64_t> DeviceBudget::availableBytes(int64_t recommendedWorkingSet,
                                                    int64_t activeMemory) {
  assert(recommendedWorkingSet >= 0 && activeMemory >= 0);
  if (recommendedWorkingSet == 0) return std::nullopt;
  // Subtract in steps that cannot overflow: both figures are non-negative.
  if (recommendedWorkingSet <= activeMemory) return 0;
  // Example: a working set of 8 GiB with 6 GiB active leaves 2 GiB unused, of which 1.75 GiB is
  // available after the 256 MiB reserve.
  const int64_t unused = recommendedWorkingSet - activeMemory;
  return unused > kReserveBytes ? unused - kReserveBytes : 0;
}

bool DeviceBudget::canFit(int64_t modelBytes, int64_t recommendedWorkingSet, int64_t activeMemory) {
  const std::optional<int64_t> available = availableBytes(recommendedWorkingSet, activeMemory);
  return !available || *available >= modelBytes;
}

int64_t DeviceBudget::pinMemory(double fraction) {
  const double product = std::trunc(fraction * static_cast<double>(maxRecommendedWorkingSet()));
  // Stays 0 for negative and NaN products, which fail both comparisons below; the cast is
  // therefore reached only with values that fit int64.
  int64_t limit = 0;
  // 2^63 is the first double past the int64 range.
  if (product >= 9223372036854775808.0) {
    limit = kMaxBytes;
  } else if (product > 0) {
    limit = static_cast<int64_t>(product);
  }
  return toInt64(tensor::set_wired_limit(static_cast<size_t>(limit)));
}

int64_t DeviceBudget::unpinMemory() { return toInt64(tensor::set_wired_limit(0)); }

}  // namespace model_common
