// Buffers for data that lives as long as a model, carved from shared regions of huge
// pages (allocator.h).
#include <sys/mman.h>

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

// Never destroyed: arrays in static storage may release buffers during exit. A released
// buffer's pages stay until its region goes, so that the huge pages of the matrices
// beside it stay whole.
HugePageRegions& lasting_regions() {
  static auto* regions = new HugePageRegions(kRegionBytes, kAlignment, false);
  return *regions;
}

// f(), or f() again after the buffer cache is emptied; throws std::bad_alloc when both
// find no memory.
template <class F>
auto with_retry(F&& f) {
  auto* p = f();
  if (p == nullptr) {
    clear_cache();
    p = f();
    if (p == nullptr) throw std::bad_alloc();
  }
  return p;
}

}  // namespace

std::shared_ptr<void> allocate_lasting_buffer(size_t nbytes) {
  if (nbytes == 0) return {};
  const size_t size = (nbytes + kAlignment - 1) / kAlignment * kAlignment;
  if (size > kRegionBytes / 2) {
    // A buffer this large gets a mapping of its own, leaving the current region open.
    const size_t mapped = (size + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    char* p = with_retry([&] { return map_aligned(mapped, kHugePageBytes); });
    count_allocated(size);
    return std::shared_ptr<void>(p, [size, mapped](void* q) {
      ::munmap(q, mapped);
      count_released(size);
    });
  }
  void* p = with_retry([&] { return lasting_regions().allocate(size); });
  count_allocated(size);
  return std::shared_ptr<void>(p, [size](void* q) {
    lasting_regions().release(q, size);
    count_released(size);
  });
}

}  // namespace tensor::detail
