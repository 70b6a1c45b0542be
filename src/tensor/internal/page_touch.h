// Starting the pages of a memory stream ahead of its reads. The hardware prefetchers of
// this machine's processor follow a stream within a 4 KiB page only, so the first lines
// of each new page would come at the full latency of memory; one touch of a page's first
// line some way ahead starts its stream in time. Asking for every line ahead instead
// costs the kernels more than it saves, and touching two lines of a page gains nothing.
// Internal to the tensor library.
#pragma once

#include <cstdint>

namespace tensor::kernels {

inline constexpr uintptr_t kSmallPageBytes = 4096;

// Asks for the first line of each 4 KiB page that starts in base[begin, end). The range
// may reach past base's buffer: a prefetch never faults.
inline void touch_page_starts(const void* base, uintptr_t begin, uintptr_t end) {
  const auto at = reinterpret_cast<uintptr_t>(base);
  for (uintptr_t page = (at + begin + kSmallPageBytes - 1) & ~(kSmallPageBytes - 1);
       page < at + end; page += kSmallPageBytes) {
    __builtin_prefetch(reinterpret_cast<const void*>(page));
  }
}

}  // namespace tensor::kernels
