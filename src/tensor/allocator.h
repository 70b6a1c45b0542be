// The process-wide allocator behind every Array buffer (see memory.h for its accounting
// and cache policy). Thread-safe.
#pragma once

#include <cstddef>
#include <memory>

namespace tensor::detail {

// A buffer of at least nbytes, aligned to 64 bytes; releasing the last owner returns it
// to the cache. nbytes == 0 gives an empty owner. Throws std::bad_alloc when the system
// has no memory left even after the cache is emptied.
std::shared_ptr<void> allocate_buffer(size_t nbytes);

}  // namespace tensor::detail
