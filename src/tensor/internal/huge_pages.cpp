#include "tensor/internal/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace tensor::detail {
namespace {

// What a region's first page holds.
struct RegionHeader {
  size_t used;  // bytes handed out, the header page included
  size_t live;  // buffers not yet released
};

RegionHeader* header_of(char* region) { return reinterpret_cast<RegionHeader*>(region); }

size_t round_up(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

}  // namespace

char* map_aligned(size_t bytes, size_t alignment) {
  const size_t mapped = bytes + alignment;
  void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto* start = static_cast<char*>(raw);
  auto* base = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(start) + alignment - 1) &
                                       ~uintptr_t{alignment - 1});
  if (base > start) ::munmap(start, static_cast<size_t>(base - start));
  const size_t tail = mapped - static_cast<size_t>(base - start) - bytes;
  if (tail > 0) ::munmap(base + bytes, tail);
#if defined(MADV_HUGEPAGE)
  ::madvise(base, bytes, MADV_HUGEPAGE);  // only advice
#endif
  return base;
}

HugePageRegions::HugePageRegions(size_t region_bytes, size_t unit, bool discard_released)
    : region_bytes_(region_bytes), unit_(unit), discard_released_(discard_released) {}

void* HugePageRegions::allocate(size_t bytes) {
  const size_t size = round_up(bytes, unit_);
  char* retired = nullptr;
  char* p;
  {
    std::lock_guard lock(mutex_);
    if (current_ == nullptr || header_of(current_)->used + size > region_bytes_) {
      // Regions are aligned to their size, so that a buffer's region is found from its
      // address.
      char* fresh = map_aligned(region_bytes_, region_bytes_);
      if (fresh == nullptr) return nullptr;
      if (current_ != nullptr && header_of(current_)->live == 0) retired = current_;
      current_ = fresh;
      *header_of(current_) = {kPageBytes, 0};
    }
    RegionHeader* header = header_of(current_);
    p = current_ + header->used;
    header->used += size;
    ++header->live;
  }
  if (retired != nullptr) ::munmap(retired, region_bytes_);
  return p;
}

void HugePageRegions::release(void* p, size_t bytes) {
  // The buffer's pages, whole since the unit is a page, are never carved again.
  if (discard_released_) ::madvise(p, round_up(bytes, unit_), MADV_DONTNEED);
  auto* region =
      reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t{region_bytes_ - 1});
  bool empty;
  {
    std::lock_guard lock(mutex_);
    empty = --header_of(region)->live == 0 && region != current_;
  }
  if (empty) ::munmap(region, region_bytes_);
}

}  // namespace tensor::detail
