// Buffers for data that lives as long as a model, carved from shared regions of huge
// pages (allocator.h).
#include <sys/mman.h>

#include <mutex>
#include <new>

#include "tensor/internal/allocator.h"
#include "tensor/internal/huge_pages.h"
#include "tensor/memory.h"

namespace tensor::detail {
namespace {

// Large enough that a model's matrices share a few regions, small enough that the unused
// end of the last one costs little: only touched pages take memory.
constexpr size_t kRegionBytes = size_t{64} << 20;
constexpr size_t kAlignment = 64;

struct Region {
  char* base;
  size_t size;
  size_t used = 0;
  size_t live = 0;  // buffers not yet released
};

class LastingRegions {
 public:
  std::shared_ptr<void> allocate(size_t nbytes) {
    if (nbytes == 0) return {};
    const size_t size = (nbytes + kAlignment - 1) / kAlignment * kAlignment;
    Region* retired = nullptr;
    Region* region;
    void* p;
    {
      std::lock_guard lock(mutex_);
      if (size > kRegionBytes / 2) {
        // A buffer this large gets a region of its own, leaving the current one open.
        region = new_region(size);
      } else {
        if (current_ == nullptr || current_->used + size > current_->size) {
          if (current_ != nullptr && current_->live == 0) retired = current_;
          current_ = new_region(kRegionBytes);
        }
        region = current_;
      }
      p = region->base + region->used;
      region->used += size;
      ++region->live;
    }
    if (retired != nullptr) unmap(retired);
    count_allocated(size);
    return std::shared_ptr<void>(p, [this, region, size](void*) { release(region, size); });
  }

 private:
  // REQUIRES: mutex_ held. Throws std::bad_alloc, the lock released by the caller's guard.
  Region* new_region(size_t bytes) {
    const size_t size = (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    char* base = map_aligned(size, kHugePageBytes);
    if (base == nullptr) {
      clear_cache();  // takes only the buffer cache's lock
      base = map_aligned(size, kHugePageBytes);
      if (base == nullptr) throw std::bad_alloc();
    }
    return new Region{base, size};
  }

  void release(Region* region, size_t size) {
    count_released(size);
    bool empty;
    {
      std::lock_guard lock(mutex_);
      empty = --region->live == 0 && region != current_;
    }
    if (empty) unmap(region);
  }

  static void unmap(Region* region) {
    ::munmap(region->base, region->size);
    delete region;
  }

  std::mutex mutex_;
  Region* current_ = nullptr;  // where buffers go next
};

// Never destroyed: arrays in static storage may release buffers during exit.
LastingRegions& lasting_regions() {
  static LastingRegions* regions = new LastingRegions();
  return *regions;
}

}  // namespace

std::shared_ptr<void> allocate_lasting_buffer(size_t nbytes) {
  return lasting_regions().allocate(nbytes);
}

}  // namespace tensor::detail
