#include "tensor/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tensor/array.h"
#include "tensor/internal/allocator.h"

namespace tensor {
namespace {

// Starts every test with an empty cache and a known limit, and restores the limit after.
class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_limit_ = set_cache_limit(size_t{1} << 30);
    clear_cache();
  }
  void TearDown() override {
    set_cache_limit(saved_limit_);
    clear_cache();
  }
  size_t saved_limit_ = 0;
};

TEST_F(MemoryTest, ActiveAndPeakFollowAllocationsInRoundedCapacity) {
  struct Case {
    int64_t floats;
    size_t capacity;  // the request rounded to 64 bytes, or to 4096 from 4096 on
  };
  const std::vector<Case> cases = {{1, 64},      {16, 64},     {17, 128},       {1000, 4032},
                                   {1024, 4096}, {1025, 8192}, {100000, 401408}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.floats);
    const size_t before = get_active_memory();
    reset_peak_memory();
    EXPECT_EQ(get_peak_memory(), before);
    {
      const Array a = zeros({c.floats});
      EXPECT_EQ(get_active_memory(), before + c.capacity);
      const Array b = zeros({c.floats});
      EXPECT_EQ(get_active_memory(), before + 2 * c.capacity);
    }
    EXPECT_EQ(get_active_memory(), before);
    EXPECT_EQ(get_peak_memory(), before + 2 * c.capacity);
    EXPECT_EQ(get_cache_memory(), 2 * c.capacity);
    clear_cache();
  }
}

// Lasting buffers (a model's prepared matrices) lie one after another in a shared region,
// count as active memory and never enter the cache; a buffer too large to share gets a
// region of its own.
TEST_F(MemoryTest, LastingBuffersShareRegionsAndCountAsActiveMemory) {
  const size_t before = get_active_memory();
  reset_peak_memory();
  {
    // Two buffers lie together unless the first one ended a region; then the next two do.
    auto a = detail::allocate_lasting_buffer(1000);  // rounded to 1024
    auto b = detail::allocate_lasting_buffer(3 << 20);
    const auto distance = [&] {
      return static_cast<const char*>(b.get()) - static_cast<const char*>(a.get());
    };
    if (distance() != 1024) {
      a = detail::allocate_lasting_buffer(1000);
      b = detail::allocate_lasting_buffer(3 << 20);
    }
    EXPECT_EQ(distance(), 1024);
    const auto big = detail::allocate_lasting_buffer(size_t{40} << 20);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(big.get()) % (size_t{2} << 20), 0u);
    EXPECT_EQ(get_active_memory(), before + 1024 + (3 << 20) + (size_t{40} << 20));
    std::memset(big.get(), 1, size_t{40} << 20);  // the memory is there
  }
  EXPECT_EQ(get_active_memory(), before);
  EXPECT_EQ(get_cache_memory(), 0u);
  EXPECT_EQ(detail::allocate_lasting_buffer(0), nullptr);
}

TEST_F(MemoryTest, FreedBuffersAreReusedFromTheCache) {
  std::optional<Array> a = zeros({4096});
  const void* first = a->raw_data();
  a.reset();
  EXPECT_EQ(get_cache_memory(), 16384u);
  const Array b = zeros({4000});  // 16000 bytes fit the cached 16384-byte buffer
  EXPECT_EQ(b.raw_data(), first);
  EXPECT_EQ(get_cache_memory(), 0u);
  EXPECT_GE(get_active_memory(), 16384u);
}

TEST_F(MemoryTest, CacheStaysWithinItsLimitDroppingOldestBuffersFirst) {
  EXPECT_EQ(set_cache_limit(3 * 4096), size_t{1} << 30);
  EXPECT_EQ(get_cache_limit(), 3u * 4096);
  {
    std::vector<Array> arrays;
    for (int i = 0; i < 5; ++i) arrays.push_back(zeros({1024}));  // 4096 bytes each
  }
  EXPECT_EQ(get_cache_memory(), 3u * 4096);
  { const Array big = zeros({4096}); }  // larger than the whole limit: not kept
  EXPECT_EQ(get_cache_memory(), 3u * 4096);
  EXPECT_EQ(set_cache_limit(4096), 3u * 4096);  // lowering trims at once
  EXPECT_EQ(get_cache_memory(), 4096u);
  EXPECT_EQ(set_cache_limit(0), 4096u);
  EXPECT_EQ(get_cache_memory(), 0u);
  { const Array c = zeros({16}); }
  EXPECT_EQ(get_cache_memory(), 0u);
}

TEST_F(MemoryTest, ClearCacheEmptiesTheCacheButKeepsLiveArrays) {
  const Array live = full({300}, 3.0f);
  { const Array dead = zeros({5000}); }
  EXPECT_GT(get_cache_memory(), 0u);
  const size_t active = get_active_memory();
  clear_cache();
  EXPECT_EQ(get_cache_memory(), 0u);
  EXPECT_EQ(get_active_memory(), active);
  EXPECT_EQ(live.to_vector<float>()[299], 3.0f);
}

TEST_F(MemoryTest, ViewsAndEmptyArraysTakeNoNewMemory) {
  const size_t before = get_active_memory();
  const Array empty = zeros({0, 5});
  EXPECT_EQ(get_active_memory(), before);
  auto storage = std::make_shared<std::vector<float>>(1000);
  const Array wrapped({1000}, float32, storage, storage->data());
  EXPECT_EQ(get_active_memory(), before);
}

TEST_F(MemoryTest, ClearCacheReturnsLargeBuffersToTheSystem) {
  constexpr size_t kBytes = size_t{64} << 20;
  { const Array big = zeros({static_cast<int64_t>(kBytes / 4)}); }  // written, so resident
  EXPECT_EQ(get_cache_memory(), kBytes);
  const size_t resident_cached = process_resident_memory_bytes();
  clear_cache();
  EXPECT_LT(process_resident_memory_bytes() + kBytes / 2, resident_cached);
}

// Buffers between 128 KiB and a huge page share regions of huge pages: each is a run of
// whole pages of its own, and giving one back to the system (clear_cache) returns its pages
// even while a live buffer keeps their region.
TEST_F(MemoryTest, MidSizeBuffersAreDisjointPagesAndClearCacheReturnsThem) {
  const Array live = full({100000}, 7.0f);  // 400 KB, in the region the others join
  std::vector<Array> arrays;
  // About 7 MB: they share at most two regions with `live`, both still mapped after.
  for (int64_t i = 0; i < 10; ++i) arrays.push_back(full({150000 + 5000 * i}, float(i)));
  for (size_t i = 0; i < arrays.size(); ++i) {
    SCOPED_TRACE(i);
    const auto begin = reinterpret_cast<uintptr_t>(arrays[i].raw_data());
    EXPECT_EQ(begin % 4096, 0u);
    for (size_t j = 0; j < i; ++j) {
      const auto other = reinterpret_cast<uintptr_t>(arrays[j].raw_data());
      EXPECT_TRUE(begin >= other + arrays[j].nbytes() || other >= begin + arrays[i].nbytes());
    }
    const std::vector<float> values = arrays[i].to_vector<float>();
    EXPECT_EQ(values.front(), float(i));
    EXPECT_EQ(values.back(), float(i));
  }
  size_t bytes = 0;
  for (const Array& a : arrays) bytes += a.nbytes();
  arrays.clear();
  const size_t resident_cached = process_resident_memory_bytes();
  clear_cache();
  EXPECT_LT(process_resident_memory_bytes() + bytes / 2, resident_cached);
  EXPECT_EQ(live.to_vector<float>()[99999], 7.0f);
}

TEST_F(MemoryTest, CountersBalanceAfterConcurrentAllocationAndRelease) {
  struct Case {
    int64_t max_floats, rounds;
  };
  // Small buffers from the C heap; then buffers of up to 800 KB from the shared regions.
  for (const Case c : {Case{5000, 2000}, Case{200000, 200}}) {
    SCOPED_TRACE(c.max_floats);
    set_cache_limit(size_t{1} << 20);  // small, so threads also evict while others allocate
    const size_t before = get_active_memory();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t, c] {
        std::vector<Array> kept;
        for (int64_t i = 0; i < c.rounds; ++i) {
          kept.push_back(full({1 + (i * 37 + t * 101) % c.max_floats}, float(t)));
          if (kept.size() > 8) kept.erase(kept.begin());
          ASSERT_EQ(kept.back().to_vector<float>()[0], float(t));
        }
        for (const Array& a : kept) ASSERT_EQ(a.to_vector<float>().back(), float(t));
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(get_active_memory(), before);
    EXPECT_LE(get_cache_memory(), size_t{1} << 20);
  }
}

TEST_F(MemoryTest, WiredLimitReturnsThePreviousValue) {
  const size_t original = set_wired_limit(123);
  EXPECT_EQ(set_wired_limit(456), 123u);
  EXPECT_EQ(set_wired_limit(original), 456u);
}

TEST(DeviceInfo, ReportsMachineMemoryAndResidentSize) {
  const auto info = device_info();
  const size_t memory = std::get<size_t>(info.at("memory_size"));
  EXPECT_GT(memory, size_t{1} << 26);
  EXPECT_EQ(std::get<size_t>(info.at("max_recommended_working_set_size")), memory / 4 * 3);
  EXPECT_GE(std::get<size_t>(info.at("cpu_count")), 1u);
  EXPECT_FALSE(std::get<std::string>(info.at("architecture")).empty());
  const size_t resident = process_resident_memory_bytes();
  EXPECT_GT(resident, 0u);
  EXPECT_LT(resident, memory);
}

}  // namespace
}  // namespace tensor
