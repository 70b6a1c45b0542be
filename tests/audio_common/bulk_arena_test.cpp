/*
 * Checks that BulkArena hands out aligned, writable blocks with distinct start addresses, and that
 * containers can draw on it through ArenaAllocator. Where a test uses an arena, it is declared
 * before the containers, so it is destroyed after them.
 */
#include "audio_common/bulk_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

namespace audio_common {
namespace {

TEST(BulkArena, AllocationsAreAlignedDistinctAndWritable) {
  BulkArena arena;
  const struct {
    size_t bytes, alignment;
  } requests[] = {{1, 1}, {3, 8}, {64, 64}, {1, 4096}, {7, 2}, {9u << 20, 16}, {5, 8}, {3u << 20, 8}};
  std::set<uintptr_t> starts;
  for (const auto& r : requests) {
    auto* p = static_cast<unsigned char*>(arena.allocate(r.bytes, r.alignment));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % r.alignment, 0u) << r.bytes;
    std::memset(p, 0xAB, r.bytes);  // the whole block is usable
    EXPECT_TRUE(starts.insert(reinterpret_cast<uintptr_t>(p)).second);
  }
}

TEST(BulkArena, BacksContainers) {
  BulkArena arena;
  ArenaMap<int, std::string_view> map{ArenaAllocator<char>(&arena)};
  // The concatenated string is a temporary that dies with this statement, so the stored view has
  // to refer to the arena's copy.
  for (int i = 0; i < 100000; ++i) map.emplace(i, arena.copy(std::to_string(i) + " is a number"));
  EXPECT_EQ(map.size(), 100000u);
  EXPECT_EQ(map.at(4242), "4242 is a number");
  EXPECT_EQ(map.get_allocator().arena(), &arena);

  ArenaMap<int, std::string_view> moved = std::move(map);  // the arena goes along
  EXPECT_EQ(moved.get_allocator().arena(), &arena);
  EXPECT_EQ(moved.at(7), "7 is a number");
}

TEST(BulkArena, DefaultAllocatorUsesTheHeap) {
  // No arena is passed, so the allocator's arena pointer is null.
  ArenaVector<std::string> strings;
  for (int i = 0; i < 1000; ++i) strings.push_back(std::string(40, 'x'));
  EXPECT_EQ(strings.get_allocator().arena(), nullptr);
  EXPECT_EQ(strings.back(), std::string(40, 'x'));
}

}  // namespace
}  // namespace audio_common
