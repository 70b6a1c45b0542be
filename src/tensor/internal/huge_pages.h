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

// Buffers carved one after another from regions of huge pages that many buffers share, so
// that small buffers lie in huge pages too. A region's first page holds its bookkeeping;
// a region is unmapped once its last buffer is released and no new buffer goes into it.
// Thread-safe.
class HugePageRegions {
 public:
  static constexpr size_t kPageBytes = 4096;

  // Regions of region_bytes (a power of two, a multiple of a huge page); buffers aligned
  // to `unit` (a power of two, at most kPageBytes) and rounded up to it. With
  // discard_released (which needs unit == kPageBytes), a released buffer's pages go back to
  // the system at once, even while its region stays (splitting the huge page they lie in).
  HugePageRegions(size_t region_bytes, size_t unit, bool discard_released);

  // The largest buffer a region holds.
  size_t max_buffer_bytes() const { return region_bytes_ - kPageBytes; }
  // A buffer of `bytes`, or nullptr when the system has no memory left.
  // REQUIRES: bytes <= max_buffer_bytes().
  void* allocate(size_t bytes);
  // Gives back a buffer from allocate, with the size it was asked for.
  void release(void* p, size_t bytes);

 private:
  const size_t region_bytes_, unit_;
  const bool discard_released_;
  std::mutex mutex_;
  char* current_ = nullptr;  // the region new buffers go into
};

}  // namespace tensor::detail
