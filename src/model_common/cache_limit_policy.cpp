#include "model_common/cache_limit_policy.h"

#include <unistd.h>

namespace model_common {

int64_t CacheLimitPolicy::defaultCeiling(int64_t physicalMemoryBytes) {
  constexpr int64_t kLargeMachine = int64_t{8} << 30;
  constexpr int64_t kLargeMachineCeiling = int64_t{2} << 30;
  if (physicalMemoryBytes >= kLargeMachine) return kLargeMachineCeiling;
  if (physicalMemoryBytes < 0) return 0;
  return physicalMemoryBytes / 4;
}

int64_t CacheLimitPolicy::physicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<int64_t>(pages) * pageSize;
}

}  // namespace model_common
