// The process-wide allocators behind Array buffers (see memory.h for their accounting
// and cache policy). Thread-safe.
#pragma once

#include <cstddef>
#include <memory>

namespace tensor::detail {

// The size of a huge page where the system offers them on request (Linux x86-64 and arm64
// with 4 KiB base pages).
inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// A buffer of at least nbytes, aligned to 64 bytes; releasing the last owner returns it
// to the cache. nbytes == 0 gives an empty owner. Throws std::bad_alloc when the system
// has no memory left even after the cache is emptied.
std::shared_ptr<void> allocate_buffer(size_t nbytes);

// A buffer of at least nbytes, aligned to 64 bytes, for data kept as long as a model (its
// prepared weight matrices): carved one after another from regions of huge pages that
// many such buffers share, so that a model's small matrices stream from memory as fast as
// large ones. Counts as active memory, but never enters the cache; a region returns to
// the system once its last buffer is released and no new buffers go into it. nbytes == 0
// gives an empty owner. Throws std::bad_alloc.
std::shared_ptr<void> allocate_lasting_buffer(size_t nbytes);

// Active memory kept by allocators beside the buffer cache: grows by `bytes` (and the peak
// with it), or shrinks.
void count_allocated(size_t bytes);
void count_released(size_t bytes);

}  // namespace tensor::detail
