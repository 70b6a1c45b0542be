// DeviceBudget answers how much memory the device offers and controls the limit of
// memory kept resident (wired), over the array layer's device information and memory
// counters. Stateless apart from those process-wide figures; safe from any thread.
// Byte counts beyond the int64 range read as INT64_MAX.
#pragma once

#include <cstdint>
#include <optional>

namespace model_common {

struct DeviceBudget {
  DeviceBudget() = delete;

  // Memory kept free for everything besides a model: 256 MiB.
  static constexpr int64_t kReserveBytes = 268435456;

  // The device's memory size in bytes: the machine's physical memory.
  static int64_t totalMemory();
  // The device's recommended maximum working set in bytes (0 when it has none).
  static int64_t maxRecommendedWorkingSet();
  // Bytes held by live arrays.
  static int64_t activeMemory();

  // Absent when the recommended working set is 0; otherwise
  // max(0, working set - active memory - kReserveBytes).
  static std::optional<int64_t> availableBytes();
  // True when the recommended working set is 0 (nothing to go by); otherwise whether
  // availableBytes() is at least modelBytes.
  static bool canFit(int64_t modelBytes);

  // availableBytes() and canFit() for given figures.
  // REQUIRES: recommendedWorkingSet >= 0 and activeMemory >= 0.
  static std::optional<int64_t> availableBytes(int64_t recommendedWorkingSet, int64_t activeMemory);
  static bool canFit(int64_t modelBytes, int64_t recommendedWorkingSet, int64_t activeMemory);

  // Sets the wired-memory limit to fraction x the recommended working set, truncated
  // toward zero and held within [0, INT64_MAX] (a NaN product counts as 0); returns
  // the previous wired limit.
  static int64_t pinMemory(double fraction);
  // Sets the wired-memory limit to 0 and returns the previous one.
  static int64_t unpinMemory();
};

}  // namespace model_common
