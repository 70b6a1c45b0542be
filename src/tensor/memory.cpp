#include "tensor/memory.h"

#include <sys/mman.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "tensor/internal/allocator.h"
#include "tensor/internal/huge_pages.h"

#if defined(__APPLE__)
#include <mach/mach.h>
#include <sys/sysctl.h>
#endif

namespace tensor {
namespace {

constexpr size_t kAlignment = 64;  // a cache line; also enough for any SIMD load
constexpr size_t kPageSize = 4096;

// Buffers from this size on are mapped straight from the kernel, so that freeing them
// (clear_cache, or a cache over its limit) really returns the memory; the C heap might
// keep them. Same as glibc's initial threshold for the same reason.
constexpr size_t kMapThreshold = size_t{128} << 10;

size_t round_capacity(size_t nbytes) {
  const size_t unit = nbytes >= kPageSize ? kPageSize : kAlignment;
  return (nbytes + unit - 1) / unit * unit;
}

// Where buffers below a huge page but too large for the C heap come from: regions of 8
// MiB, buffers of whole pages whose pages go back to the system as soon as the buffer does.
detail::HugePageRegions& page_regions() {
  static auto* regions =  // never destroyed, as the cache
      new detail::HugePageRegions(size_t{8} << 20, kPageSize, true);
  return *regions;
}

// A block of capacity bytes aligned to kAlignment, or nullptr when the system has none.
// Small blocks come from the C heap; blocks of a huge page or more get mappings of their
// own, aligned so that all but their last part lie in huge pages; the blocks between
// share regions of huge pages (huge_pages.h): a transcription's many buffers of a few
// hundred KiB then fault in a few huge pages at a time instead of page by page (a prefill
// of 146 positions after clear_cache: 321-353 ms in small pages, 257-260 in huge ones, as
// fast as with every buffer reused from the cache).
void* system_allocate(size_t capacity) {
  if (capacity < kMapThreshold) return std::aligned_alloc(kAlignment, capacity);
  void* p = capacity < detail::kHugePageBytes
                ? page_regions().allocate(capacity)
                : detail::map_aligned(capacity, detail::kHugePageBytes);
  if (p == nullptr) return nullptr;
#if defined(MADV_POPULATE_WRITE)
  // A buffer is written as soon as it is handed out: faulting its pages in with one call
  // costs far less than a trap per page (about 10 us each on a virtual machine), which
  // every transcription pays again after clear_cache. Best effort: kernels before 5.14
  // refuse the advice, and the pages then fault in as they are touched.
  ::madvise(p, capacity, MADV_POPULATE_WRITE);
#endif
  return p;
}

void system_free(void* p, size_t capacity) {
  if (capacity < kMapThreshold) {
    std::free(p);
  } else if (capacity < detail::kHugePageBytes) {
    page_regions().release(p, capacity);
  } else {
    ::munmap(p, capacity);
  }
}

size_t physical_memory_bytes() {
#if defined(__APPLE__)
  uint64_t bytes = 0;
  size_t length = sizeof(bytes);
  if (sysctlbyname("hw.memsize", &bytes, &length, nullptr, 0) != 0) return 0;
  return static_cast<size_t>(bytes);
#else
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<size_t>(pages) * static_cast<size_t>(page_size);
#endif
}

// Buffers freed by arrays wait here, oldest first, until reused or evicted.
class BufferCache {
 public:
  BufferCache() : limit_(physical_memory_bytes() / 4) {}

  std::shared_ptr<void> allocate(size_t nbytes) {
    if (nbytes == 0) return {};
    const size_t wanted = round_capacity(nbytes);
    void* ptr = nullptr;
    size_t capacity = wanted;
    {
      std::lock_guard lock(mutex_);
      auto it = by_size_.lower_bound(wanted);
      if (it != by_size_.end() && it->first <= 2 * wanted) {
        capacity = it->first;
        ptr = it->second->ptr;
        oldest_first_.erase(it->second);
        by_size_.erase(it);
        cache_bytes_ -= capacity;
      }
    }
    if (ptr == nullptr) {
      ptr = system_allocate(capacity);
      if (ptr == nullptr) {
        clear();
        ptr = system_allocate(capacity);
        if (ptr == nullptr) throw std::bad_alloc();
      }
    }
    count_allocated(capacity);
    return std::shared_ptr<void>(ptr, [this, capacity](void* p) { release(p, capacity); });
  }

  void count_allocated(size_t bytes) {
    std::lock_guard lock(mutex_);
    active_bytes_ += bytes;
    if (active_bytes_ > peak_bytes_) peak_bytes_ = active_bytes_;
  }
  void count_released(size_t bytes) {
    std::lock_guard lock(mutex_);
    active_bytes_ -= bytes;
  }

  size_t active() {
    std::lock_guard lock(mutex_);
    return active_bytes_;
  }
  size_t peak() {
    std::lock_guard lock(mutex_);
    return peak_bytes_;
  }
  size_t cached() {
    std::lock_guard lock(mutex_);
    return cache_bytes_;
  }
  size_t limit() {
    std::lock_guard lock(mutex_);
    return limit_;
  }
  void reset_peak() {
    std::lock_guard lock(mutex_);
    peak_bytes_ = active_bytes_;
  }

  size_t set_limit(size_t limit) {
    std::vector<Block> evicted;
    size_t previous;
    {
      std::lock_guard lock(mutex_);
      previous = limit_;
      limit_ = limit;
      evict_until(limit_, evicted);
    }
    free_blocks(evicted);
    return previous;
  }

  void clear() {
    std::vector<Block> evicted;
    {
      std::lock_guard lock(mutex_);
      evict_until(0, evicted);
    }
    free_blocks(evicted);
  }

 private:
  struct Block {
    void* ptr;
    size_t capacity;
  };

  void release(void* ptr, size_t capacity) {
    std::vector<Block> evicted;
    {
      std::lock_guard lock(mutex_);
      active_bytes_ -= capacity;
      if (capacity > limit_) {
        evicted.push_back({ptr, capacity});
      } else {
        oldest_first_.push_back({ptr, capacity});
        by_size_.emplace(capacity, std::prev(oldest_first_.end()));
        cache_bytes_ += capacity;
        evict_until(limit_, evicted);
      }
    }
    free_blocks(evicted);
  }

  // Returns blocks to the system; called without the lock held.
  static void free_blocks(const std::vector<Block>& blocks) {
    for (const Block& block : blocks) system_free(block.ptr, block.capacity);
  }

  // REQUIRES: mutex_ held. Moves the oldest blocks to evicted until the cache holds at
  // most target bytes.
  void evict_until(size_t target, std::vector<Block>& evicted) {
    while (cache_bytes_ > target) {
      const Block block = oldest_first_.front();
      auto [first, last] = by_size_.equal_range(block.capacity);
      for (auto it = first; it != last; ++it) {
        if (it->second == oldest_first_.begin()) {
          by_size_.erase(it);
          break;
        }
      }
      oldest_first_.pop_front();
      cache_bytes_ -= block.capacity;
      evicted.push_back(block);
    }
  }

  std::mutex mutex_;
  std::list<Block> oldest_first_;
  std::multimap<size_t, std::list<Block>::iterator> by_size_;
  size_t active_bytes_ = 0;
  size_t peak_bytes_ = 0;
  size_t cache_bytes_ = 0;
  size_t limit_;
};

// Never destroyed: arrays in static storage may release buffers during exit.
BufferCache& buffer_cache() {
  static BufferCache* cache = new BufferCache();
  return *cache;
}

std::mutex wired_mutex;
size_t wired_limit = 0;

}  // namespace

namespace detail {
std::shared_ptr<void> allocate_buffer(size_t nbytes) { return buffer_cache().allocate(nbytes); }
void count_allocated(size_t bytes) { buffer_cache().count_allocated(bytes); }
void count_released(size_t bytes) { buffer_cache().count_released(bytes); }
}  // namespace detail

size_t get_active_memory() { return buffer_cache().active(); }
size_t get_peak_memory() { return buffer_cache().peak(); }
void reset_peak_memory() { buffer_cache().reset_peak(); }
size_t get_cache_memory() { return buffer_cache().cached(); }
size_t set_cache_limit(size_t limit) { return buffer_cache().set_limit(limit); }
size_t get_cache_limit() { return buffer_cache().limit(); }
void clear_cache() { buffer_cache().clear(); }

size_t set_wired_limit(size_t limit) {
  std::lock_guard lock(wired_mutex);
  const size_t previous = wired_limit;
  wired_limit = limit;
  return previous;
}

std::unordered_map<std::string, std::variant<std::string, size_t>> device_info() {
  const size_t memory = physical_memory_bytes();
  utsname names{};
  const std::string architecture = uname(&names) == 0 ? names.machine : "unknown";
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  return {
      {"memory_size", memory},
      {"max_recommended_working_set_size", memory / 4 * 3},
      {"cpu_count", static_cast<size_t>(cpus > 0 ? cpus : 1)},
      {"architecture", architecture},
  };
}

size_t process_resident_memory_bytes() {
#if defined(__APPLE__)
  task_vm_info_data_t info{};
  mach_msg_type_number_t count = TASK_VM_INFO_COUNT;
  if (task_info(mach_task_self(), TASK_VM_INFO, reinterpret_cast<task_info_t>(&info), &count) !=
      KERN_SUCCESS) {
    return 0;
  }
  return static_cast<size_t>(info.phys_footprint);
#else
  std::ifstream statm("/proc/self/statm");
  size_t total_pages = 0;
  size_t resident_pages = 0;
  if (!(statm >> total_pages >> resident_pages)) return 0;
  return resident_pages * static_cast<size_t>(sysconf(_SC_PAGE_SIZE));
#endif
}

}  // namespace tensor
