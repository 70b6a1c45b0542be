// Memory accounting and the buffer cache of the array allocator. Every Array buffer comes
// from one process-wide allocator; a freed buffer is kept in a cache for reuse while the
// cache stays within its limit, and the oldest cached buffers are returned to the system
// first. All functions are thread-safe.
//
// Counting: active, peak and cache figures are in buffer capacity bytes. A request is
// rounded up to a multiple of 64 bytes (of 4096 bytes from 4096 bytes on); a cached
// buffer of at most twice the rounded size may serve a request, and then its whole
// capacity counts. Arrays that wrap memory they do not own (memory-mapped files) are not
// counted. Zero-byte arrays take no buffer.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <variant>

namespace tensor {

// Bytes held by live arrays.
size_t get_active_memory();
// Largest active figure since start-up or the last reset_peak_memory.
size_t get_peak_memory();
// Sets the peak figure to the current active figure.
void reset_peak_memory();
// Bytes held in the buffer cache (freed, kept for reuse).
size_t get_cache_memory();

// Sets the most the cache may hold and returns the previous limit; the cache is trimmed
// to the new limit at once. Default: a quarter of the machine's physical memory.
size_t set_cache_limit(size_t limit);
size_t get_cache_limit();
// Returns every cached buffer to the system: the pages of buffers of 128 KiB and more go
// back at once (unmapped, or, for those sharing a region with live buffers, discarded),
// smaller ones go back to the C heap.
void clear_cache();

// Records a limit for memory kept resident and returns the previous one (0 at start).
// The CPU allocator does not pin memory, so the value has no further effect.
size_t set_wired_limit(size_t limit);

// Facts about the machine: "memory_size" (physical memory, bytes),
// "max_recommended_working_set_size" (three quarters of it), "cpu_count" (logical
// processors) and "architecture" (for example "x86_64" or "arm64").
std::unordered_map<std::string, std::variant<std::string, size_t>> device_info();

// The process's resident memory in bytes: resident pages on Linux (/proc/self/statm),
// the physical footprint on macOS; 0 when the system does not tell.
size_t process_resident_memory_bytes();

}  // namespace tensor
