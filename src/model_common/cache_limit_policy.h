// CacheLimitPolicy chooses the buffer-cache ceiling a model asks for by default,
// from the machine's physical memory. Stateless; safe from any thread.
#pragma once

#include <cstdint>

namespace model_common {

struct CacheLimitPolicy {
  CacheLimitPolicy() = delete;

  // 2 GiB when physicalMemoryBytes is at least 8 GiB; otherwise a quarter of it
  // (rounded down), and 0 when it is negative.
  static int64_t defaultCeiling(int64_t physicalMemoryBytes);
};

}  // namespace model_common
