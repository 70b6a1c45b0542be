// BulkArena: grow-only memory for large tables that are built once and then only
// read, such as a tokenizer's vocabulary. Memory comes from the system in chunks of
// several megabytes, with the hint to back them with huge pages where the system has
// one, so that first touching tens of megabytes costs a few page faults instead of
// thousands. Nothing is freed before the arena is destroyed, which must happen after
// everything allocated from it is gone. Not thread-safe: one thread allocates at a time.
//
// ArenaAllocator<T> lets standard containers allocate from an arena; a
// default-constructed one uses the ordinary heap.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace audio_common {

class BulkArena {
 public:
  BulkArena() = default;
  ~BulkArena();
  BulkArena(const BulkArena&) = delete;
  BulkArena& operator=(const BulkArena&) = delete;

  // `bytes` bytes at a multiple of `alignment`. Throws std::bad_alloc when the system
  // has no memory. REQUIRES: alignment is a power of two.
  void* allocate(size_t bytes, size_t alignment);

  // A copy of `text` in the arena.
  std::string_view copy(std::string_view text);

 private:
  struct Chunk {
    void* base;
    size_t size;
  };
  std::vector<Chunk> chunks_;
  char* next_ = nullptr;  // free space of the newest chunk: [next_, end_)
  char* end_ = nullptr;
};

template <class T>
class ArenaAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  ArenaAllocator() noexcept = default;  // the heap
  explicit ArenaAllocator(BulkArena* arena) noexcept : arena_(arena) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena_(other.arena()) {}

  T* allocate(size_t n) {
    if (!arena_) return std::allocator<T>().allocate(n);
    return static_cast<T*>(arena_->allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (!arena_) std::allocator<T>().deallocate(p, n);
  }

  BulkArena* arena() const noexcept { return arena_; }

  template <class U>
  bool operator==(const ArenaAllocator<U>& other) const noexcept {
    return arena_ == other.arena();
  }

 private:
  BulkArena* arena_ = nullptr;
};

template <class T>
using ArenaVector = std::vector<T, ArenaAllocator<T>>;

using ArenaString = std::basic_string<char, std::char_traits<char>, ArenaAllocator<char>>;

template <class K, class V, class Hash = std::hash<K>, class Equal = std::equal_to<K>>
using ArenaMap = std::unordered_map<K, V, Hash, Equal, ArenaAllocator<std::pair<const K, V>>>;

}  // namespace audio_common
