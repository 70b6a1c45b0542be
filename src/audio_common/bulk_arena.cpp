#include "audio_common/bulk_arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace audio_common {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;  // the x86-64 and arm64 huge page size
constexpr size_t kChunkBytes = 4 * kHugePage;

}  // namespace

BulkArena::~BulkArena() {
  for (const Chunk& c : chunks_) ::munmap(c.base, c.size);
}

void* BulkArena::allocate(size_t bytes, size_t alignment) {
  auto aligned = [&](char* p) {
    const auto address = reinterpret_cast<uintptr_t>(p);
    return reinterpret_cast<char*>((address + alignment - 1) & ~(alignment - 1));
  };
  char* p = next_ ? aligned(next_) : nullptr;
  if (!p || p > end_ || static_cast<size_t>(end_ - p) < bytes) {
    // A new chunk; whatever is left of the old one is not used again.
    const size_t need = bytes + alignment;
    const size_t size = need <= kChunkBytes ? kChunkBytes : (need + kHugePage - 1) / kHugePage * kHugePage;
    chunks_.reserve(chunks_.size() + 1);
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    ::madvise(base, size, MADV_HUGEPAGE);  // a hint; without it the chunk still works
#endif
    chunks_.push_back({base, size});
    next_ = static_cast<char*>(base);
    end_ = next_ + size;
    p = aligned(next_);
  }
  next_ = p + bytes;
  return p;
}

std::string_view BulkArena::copy(std::string_view text) {
  auto* p = static_cast<char*>(allocate(text.size(), 1));
  std::copy(text.begin(), text.end(), p);
  return {p, text.size()};
}

}  // namespace audio_common
