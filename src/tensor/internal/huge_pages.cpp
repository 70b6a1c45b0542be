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

// The region a buffer lies in: regions are aligned to their size.
char* region_of(void* p) {
  return reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(p) &
                                 ~uintptr_t{PageRegions::kRegionBytes - 1});
}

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

void* PageRegions::allocate(size_t bytes) {
  char* retired = nullptr;
  char* p;
  {
    std::lock_guard lock(mutex_);
    if (current_ == nullptr || header_of(current_)->used + bytes > kRegionBytes) {
      char* fresh = map_aligned(kRegionBytes, kRegionBytes);
      if (fresh == nullptr) return nullptr;
      if (current_ != nullptr && header_of(current_)->live == 0) retired = current_;
      current_ = fresh;
      *header_of(current_) = {kPageBytes, 0};
    }
    RegionHeader* header = header_of(current_);
    p = current_ + header->used;
    header->used += bytes;
    ++header->live;
  }
  if (retired != nullptr) ::munmap(retired, kRegionBytes);
  return p;
}

void PageRegions::release(void* p, size_t bytes) {
  // The buffer's pages go back to the system now, even while the rest of the region
  // stays; nothing is ever carved from them again.
  ::madvise(p, bytes, MADV_DONTNEED);
  char* region = region_of(p);
  bool empty;
  {
    std::lock_guard lock(mutex_);
    empty = --header_of(region)->live == 0 && region != current_;
  }
  if (empty) ::munmap(region, kRegionBytes);
}

}  // namespace tensor::detail
