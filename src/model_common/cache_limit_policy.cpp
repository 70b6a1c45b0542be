/*
 * Gives a quarter of physical memory, levelling off without a jump at 8 GiB, where a quarter is
 * exactly 2 GiB.
 */
#include "model_common/cache_limit_policy.h"

namespace model_common {

int64_t CacheLimitPolicy::defaultCeiling(int64_t physicalMemoryBytes) {
  constexpr int64_t kLargeMachine = int64_t{8} << 30;
  constexpr int64_t kLargeMachineCeiling = int64_t{2} << 30;
  if (physicalMemoryBytes >= kLargeMachine) return kLargeMachineCeiling;
  if (physicalMemoryBytes < 0) return 0;
  return physicalMemoryBytes / 4;
}

}  // namespace model_common
