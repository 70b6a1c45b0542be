/*
 * Checks how a memory budget is worked out from a working set size and the bytes in use, first
 * with fixed figures and then against what the device reports. The last test pins and unpins
 * memory, which changes a limit that lasts between calls, so it starts from a cleared one.
 */
#include "model_common/device_budget.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "tensor/memory.h"

namespace model_common {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The expected values hold back a reserve of 256 MiB: 1024 MiB less 256 active less the reserve
// leaves 512, so a 512 MiB model fits and one byte more does not. The result stops at 0 rather
// than going negative.
TEST(DeviceBudget, AvailableBytesAndCanFit) {
  const struct {
    int64_t workingSet;
    int64_t active;
    std::optional<int64_t> available;
    int64_t modelBytes;
    bool fits;
  } cases[] = {
      {1024 * kMiB, 256 * kMiB, 512 * kMiB, 512 * kMiB, true},
      {1024 * kMiB, 256 * kMiB, 512 * kMiB, 512 * kMiB + 1, false},
      {1024 * kMiB, 768 * kMiB, 0, 0, true},    // exactly the reserve left
      {1024 * kMiB, 900 * kMiB, 0, 1, false},   // less than the reserve left
      {1024 * kMiB, 2048 * kMiB, 0, 1, false},  // more active than the working set
      {256 * kMiB, kMax, 0, 1, false},          // no overflow
      {kMax, 0, kMax - 256 * kMiB, kMax, false},
      {0, 0, std::nullopt, kMax, true},  // no working set: anything fits
      {0, 4096 * kMiB, std::nullopt, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("working set " + std::to_string(c.workingSet) + ", active " +
                 std::to_string(c.active) + ", model " + std::to_string(c.modelBytes));
    EXPECT_EQ(DeviceBudget::availableBytes(c.workingSet, c.active), c.available);
    EXPECT_EQ(DeviceBudget::canFit(c.modelBytes, c.workingSet, c.active), c.fits);
  }
}

TEST(DeviceBudget, ReadsTheDeviceFigures) {
  const auto info = tensor::device_info();
  EXPECT_EQ(DeviceBudget::totalMemory(),
            static_cast<int64_t>(std::get<size_t>(info.at("memory_size"))));
  EXPECT_EQ(DeviceBudget::maxRecommendedWorkingSet(),
            static_cast<int64_t>(std::get<size_t>(info.at("max_recommended_working_set_size"))));
  // Both sides read active memory afresh, so nothing may allocate or free between the two reads.
  EXPECT_EQ(DeviceBudget::activeMemory(), static_cast<int64_t>(tensor::get_active_memory()));
  EXPECT_EQ(DeviceBudget::availableBytes(),
            DeviceBudget::availableBytes(DeviceBudget::maxRecommendedWorkingSet(),
                                         DeviceBudget::activeMemory()));
}

TEST(DeviceBudget, PinMemorySetsWiredLimitFromWorkingSet) {
  const int64_t workingSet = DeviceBudget::maxRecommendedWorkingSet();
  ASSERT_GT(workingSet, 0);
  const struct {
    double fraction;
    int64_t wired;
  } cases[] = {
      {0.5, static_cast<int64_t>(0.5 * static_cast<double>(workingSet))},
      {1.0, workingSet},
      {0.0, 0},
      {-0.25, 0},
      {std::nan(""), 0},
      {1e30, kMax},
  };
  // Clears any limit set earlier, since the first pin below is expected to return 0.
  DeviceBudget::unpinMemory();
  for (const auto& c : cases) {
    SCOPED_TRACE("fraction " + std::to_string(c.fraction));
    EXPECT_EQ(DeviceBudget::pinMemory(c.fraction), 0);
    // Unpinning hands back the limit that pinning set, which is how the test reads it. Negative
    // and NaN fractions give 0, and 1e30 is held at the int64 maximum.
    EXPECT_EQ(DeviceBudget::unpinMemory(), c.wired);
  }
}

}  // namespace
}  // namespace model_common
