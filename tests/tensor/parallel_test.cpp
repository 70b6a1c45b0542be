// The tensor layer's parallel loops: every index exactly once, whatever the size, when
// loops nest or several threads start loops at once, and a stalled thread's work taken
// over by the others.
#include "tensor/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tensor {
namespace {

// Runs parallel_for(n, cost) and returns how often each index was visited.
std::vector<int> visits(int64_t n, int64_t cost) {
  std::vector<std::atomic<int>> counts(static_cast<size_t>(n));
  parallel_for(n, cost, [&](int64_t begin, int64_t end) {
    EXPECT_LT(begin, end);
    for (int64_t i = begin; i < end; ++i) counts[static_cast<size_t>(i)].fetch_add(1);
  });
  std::vector<int> result;
  for (const auto& c : counts) result.push_back(c.load());
  return result;
}

TEST(Parallel, ForVisitsEveryIndexOnce) {
  struct Case {
    int64_t n, cost;
  };
  for (const Case c : std::vector<Case>{{0, 1},
                                        {1, int64_t{1} << 30},
                                        {7, 1},
                                        {3, int64_t{1} << 20},
                                        {33, int64_t{1} << 20},
                                        {1000, 1000},
                                        {100'003, 1},
                                        {1 << 20, 64}}) {
    SCOPED_TRACE("n " + std::to_string(c.n) + ", cost " + std::to_string(c.cost));
    EXPECT_EQ(visits(c.n, c.cost), std::vector<int>(static_cast<size_t>(c.n), 1));
  }
}

TEST(Parallel, NestedLoopsRunInsideTheOuterOne) {
  constexpr int64_t kOuter = 64, kInner = 4096;
  std::vector<std::atomic<int>> counts(kOuter * kInner);
  parallel_for(kOuter, kInner * 64, [&](int64_t begin, int64_t end) {
    for (int64_t o = begin; o < end; ++o) {
      parallel_for(kInner, 64, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) counts[o * kInner + i].fetch_add(1);
      });
    }
  });
  for (const auto& c : counts) ASSERT_EQ(c.load(), 1);
}

TEST(Parallel, LoopsStartedFromSeveralThreadsAtOnceAllComplete) {
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        for (const int count : visits(5000, 64)) {
          if (count != 1) wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Parallel, AnExceptionFromAnyPieceReachesTheCaller) {
  for (const int64_t failing : {int64_t{0}, int64_t{(1 << 16) - 1}}) {
    EXPECT_THROW(parallel_for(1 << 16, 1024,
                              [&](int64_t begin, int64_t end) {
                                if (begin <= failing && failing < end) {
                                  throw std::runtime_error("piece failed");
                                }
                              }),
                 std::runtime_error);
  }
  // The pool is usable afterwards.
  EXPECT_EQ(visits(1 << 16, 1024), std::vector<int>(1 << 16, 1));
}

TEST(Parallel, AStalledThreadKeepsOnlyThePieceItIsOn) {
  if (thread_count() < 2) GTEST_SKIP() << "needs two threads";
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> caller_pieces{0};
  std::vector<std::atomic<int>> counts(1 << 16);
  parallel_for(1 << 16, 1024, [&](int64_t begin, int64_t end) {
    if (std::this_thread::get_id() == caller && caller_pieces.fetch_add(1) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (int64_t i = begin; i < end; ++i) counts[static_cast<size_t>(i)].fetch_add(1);
  });
  for (const auto& c : counts) ASSERT_EQ(c.load(), 1);
  EXPECT_EQ(caller_pieces.load(), 1);
}

// Each thread of a team writes its slot of a round, meets the others at a barrier and
// then sees every slot of that round; a shared loop dealt again each round covers each
// index once per round.
TEST(Team, BarriersOrderTheRoundsAndSharedLoopsCoverEveryIndexOnce) {
  constexpr int kRounds = 200;
  constexpr int64_t kItems = 1 << 14;
  SharedLoop loop(kItems, 64);
  std::vector<std::atomic<int>> counts(kItems);
  std::vector<std::atomic<int>> slots(thread_count());
  std::atomic<int> threads_seen{0}, stale{0};
  run_team([&](Team& team) {
    threads_seen.fetch_add(1);
    for (int r = 1; r <= kRounds; ++r) {
      slots[team.thread()].store(r, std::memory_order_relaxed);
      Ranges ranges = loop.ranges(team);
      int64_t begin, end;
      while (ranges.next(begin, end)) {
        for (int64_t i = begin; i < end; ++i) counts[i].fetch_add(1, std::memory_order_relaxed);
      }
      team.barrier();
      for (int t = 0; t < team.threads(); ++t) {
        if (slots[t].load(std::memory_order_relaxed) < r) stale.fetch_add(1);
      }
      if (team.thread() == 0) loop.reset();
      team.barrier();
    }
  });
  EXPECT_EQ(threads_seen.load(), thread_count());
  EXPECT_EQ(stale.load(), 0);
  for (const auto& c : counts) ASSERT_EQ(c.load(), kRounds);
}

// A thread that throws ends the team: the others stop at their next barrier instead of
// waiting for it, and the caller gets the exception. Inside a parallel loop a team is the
// calling thread alone.
TEST(Team, AnExceptionEndsEveryThreadAndReachesTheCaller) {
  for (int failing = 0; failing < thread_count(); ++failing) {
    EXPECT_THROW(run_team([&](Team& team) {
                   if (team.thread() == failing) throw std::runtime_error("step failed");
                   for (int i = 0; i < 1000; ++i) team.barrier();
                 }),
                 std::runtime_error);
  }
  std::atomic<int> teams_of_one{0};
  parallel_for(2, 1 << 20, [&](int64_t, int64_t) {
    run_team([&](Team& team) {
      team.barrier();
      if (team.threads() == 1) teams_of_one.fetch_add(1);
    });
  });
  EXPECT_EQ(teams_of_one.load(), 2);
}

// A thread that waits at a barrier asks for the lines of its read-ahead, no further, and
// the barrier still orders what the threads wrote.
TEST(Team, AWaitingThreadReadsAheadToTheEndOfItsRange) {
  if (thread_count() < 2) GTEST_SKIP() << "needs two threads";
  const std::vector<uint8_t> memory(64 << 10);
  std::atomic<int> written{0}, seen{0};
  std::vector<ReadAhead> left(thread_count());
  run_team([&](Team& team) {
    ReadAhead ahead{memory.data(), memory.data() + memory.size()};
    if (team.thread() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      written.store(1, std::memory_order_relaxed);
      ahead = {};
    }
    team.barrier(ahead);
    seen.fetch_add(written.load(std::memory_order_relaxed));
    left[team.thread()] = ahead;
  });
  EXPECT_EQ(seen.load(), thread_count());
  for (int t = 1; t < thread_count(); ++t) EXPECT_EQ(left[t].next, left[t].end) << t;
}

TEST(WorkShares, AThreadWhoseShareIsDoneTakesTheOthersPieces) {
  detail::WorkShares shares(10, 4, 2);  // pieces of 2 or 3 items; shares {0, 1} and {2, 3}
  EXPECT_EQ(shares.share_start(0), 0);
  EXPECT_EQ(shares.share_start(1), 5);
  std::vector<std::pair<int64_t, int64_t>> taken;
  int64_t begin, end;
  while (shares.next(1, begin, end)) taken.emplace_back(begin, end);
  // Its own pieces in order, then the back half of thread 0's share, then the rest.
  const std::vector<std::pair<int64_t, int64_t>> expected{{5, 7}, {7, 10}, {2, 5}, {0, 2}};
  EXPECT_EQ(taken, expected);
  EXPECT_FALSE(shares.next(0, begin, end));
}

}  // namespace
}  // namespace tensor
