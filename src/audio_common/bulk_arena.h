// BulkArena: a grow-only memory resource for large tables that are built once and
// then only read, such as a tokenizer's vocabulary. Memory comes from the system in
// chunks of several megabytes, with the hint to back them with huge pages where the
// system has one, so that first touching tens of megabytes costs a few page faults
// instead of thousands. Deallocation is a no-op; everything is returned when the arena
// is destroyed, which must happen after every container that uses it.
// Not thread-safe: one thread allocates at a time.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <vector>

namespace audio_common {

class BulkArena : public std::pmr::memory_resource {
 public:
  BulkArena() = default;
  ~BulkArena() override;
  BulkArena(const BulkArena&) = delete;
  BulkArena& operator=(const BulkArena&) = delete;

 private:
  struct Chunk {
    void* base;
    size_t size;
  };

  void* do_allocate(size_t bytes, size_t alignment) override;
  void do_deallocate(void*, size_t, size_t) override {}
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  std::vector<Chunk> chunks_;
  char* next_ = nullptr;  // free space of the newest chunk: [next_, end_)
  char* end_ = nullptr;
};

}  // namespace audio_common
