// Anonymous memory in mappings aligned for huge pages, behind the allocators of
// allocator.h. A huge page faults in with one trap where 512 small pages take 512, which
// matters most on virtual machines, and after clear_cache every transcription maps its
// buffers afresh.
#pragma once

#include <cstddef>
#include <mutex>

namespace tensor::detail {

// `bytes` (a multiple of 4096) of zeroed private memory starting at a multiple of
// `alignment` (a power of two, at least 4096), advised to use huge pages where the system
// offers them on request; nullptr when the system has none. Release with
// munmap(p, bytes).
char* map_aligned(size_t bytes, size_t alignment);

// Buffers of whole pages carved one after another from regions of huge pages, for buffers
// too small for huge pages of their own. Releasing a buffer returns its pages to the system
// at once; a region is unmapped once its last buffer is released and no new buffer goes
// into it. Thread-safe.
class PageRegions {
 public:
  // Bytes per region; a region's first page holds its bookkeeping.
  static constexpr size_t kRegionBytes = size_t{8} << 20;
  static constexpr size_t kPageBytes = 4096;

  // A page-aligned buffer of `bytes` (a multiple of kPageBytes, at most kRegionBytes -
  // kPageBytes), or nullptr when the system has no memory left.
  void* allocate(size_t bytes);
  // Gives back a buffer from allocate, with the size it was asked for.
  void release(void* p, size_t bytes);

 private:
  std::mutex mutex_;
  char* current_ = nullptr;  // the region new buffers go into
};

}  // namespace tensor::detail
