// The tensor layer's threads. One process-wide pool runs every parallel loop of the
// layer: the calling thread works as thread 0 beside thread_count() - 1 workers, which
// spin briefly after a loop (the next kernel call usually follows within microseconds)
// and then sleep. Starting a loop costs well under a microsecond when the workers are
// awake. The BLAS runs single-threaded inside these loops (see blas.h), so no second
// thread team competes for the cores.
//
// A team (run_team) keeps all the pool's threads on one task for a series of dependent
// steps, which meet at barriers and share loops (SharedLoop) instead of starting a
// parallel loop each.
//
// Thread-safe: a loop started while the pool is busy (from inside a loop body, or from
// another thread) runs on its calling thread alone. An exception thrown by a loop body
// on any thread reaches the caller once every thread has stopped (the first one, if
// several throw); other pieces of that loop may or may not have run.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "tensor/small_buffer.h"

namespace tensor {

// Threads that loops run on: the first number of OMP_NUM_THREADS when it is a positive
// integer, every core otherwise. Read once, at first use.
int thread_count();

// Loops with less work than this (items * cost per item, in element operations) run on
// the calling thread alone: waking the workers would cost more than the work.
inline constexpr int64_t kParallelMinWork = int64_t{1} << 15;

namespace detail {

// Runs task(thread, threads, context) once on each of `threads` threads and returns when
// all have returned; thread 0 is the caller. threads is thread_count(), or 1 when the pool
// is busy or has a single thread.
void run_on_threads(void (*task)(int thread, int threads, void* context), void* context);

// The pieces of a loop over [0, items), dealt to threads in contiguous shares. A thread
// takes the pieces of its own share front to back; when its share is used up it takes the
// back half of what is left of the largest other share. So a core that other work slows
// down hands its rest to the others, and each steal costs one atomic operation.
class WorkShares {
 public:
  WorkShares(int64_t items, int64_t pieces, int threads);
  WorkShares(const WorkShares&) = delete;
  WorkShares& operator=(const WorkShares&) = delete;

  // The next piece [begin, end) for thread `thread`; false when no work is left.
  bool next(int thread, int64_t& begin, int64_t& end);

  // Deals all the pieces again, as the constructor does. REQUIRES: no thread is taking
  // pieces, and the threads that will see the new shares are ordered after this call.
  void reset();

  // The first item of thread `thread`'s share as dealt.
  int64_t share_start(int thread) const { return first_item(first_piece(thread)); }

 private:
  // The first piece dealt to thread `thread`, and the first item of piece `piece`.
  int64_t first_piece(int thread) const { return pieces_ * thread / threads_; }
  int64_t first_item(int64_t piece) const { return items_ * piece / pieces_; }

  struct Share {
    alignas(64) std::atomic<uint64_t> range;  // one cache line each
  };
  int64_t items_, pieces_;
  int threads_;
  // Inline for the usual thread counts: no heap allocation per loop.
  SmallBuffer<Share, 8> shares_;
};

// How many pieces a loop of `items`, each costing cost_per_item, is cut into for
// `threads` threads: enough for a late thread to catch up, few enough that taking a
// piece costs next to nothing.
int64_t piece_count(int64_t items, int64_t cost_per_item, int threads);

}  // namespace detail

// The pieces one thread of a parallel_ranges loop works on.
class Ranges {
 public:
  Ranges(detail::WorkShares* shares, int thread, int64_t items)
      : shares_(shares), thread_(thread), items_(items) {}

  // The next piece [begin, end) for this thread; false when the loop is done.
  bool next(int64_t& begin, int64_t& end) {
    if (shares_ != nullptr) return shares_->next(thread_, begin, end);
    if (items_ == 0) return false;
    begin = 0;
    end = std::exchange(items_, 0);
    return true;
  }

 private:
  detail::WorkShares* shares_;
  int thread_;
  int64_t items_;
};

// Calls task(ranges) once on each thread that takes part in a loop over [0, n), where
// ranges.next(begin, end) hands out that thread's pieces; together the pieces cover
// [0, n) exactly once, and the pieces one thread gets from one share come in order. Use
// it for loops that set up per-thread scratch once. Runs on the calling thread alone when
// n * cost_per_item (element operations) is below kParallelMinWork.
template <class Task>
void parallel_ranges(int64_t n, int64_t cost_per_item, Task&& task) {
  if (n <= 0) return;
  const int threads = thread_count();
  const int64_t cost = std::max<int64_t>(cost_per_item, 1);
  if (threads == 1 || n == 1 || n < (kParallelMinWork + cost - 1) / cost) {
    Ranges whole(nullptr, 0, n);
    task(whole);
    return;
  }
  detail::WorkShares shares(n, detail::piece_count(n, cost, threads), threads);
  struct Context {
    Task& task;
    detail::WorkShares& shares;
    int64_t n;
  } context{task, shares, n};
  // When the pool turns out to be busy, the caller works alone and takes [0, n) at once.
  detail::run_on_threads(
      [](int thread, int team, void* raw) {
        auto& c = *static_cast<Context*>(raw);
        Ranges ranges = team == 1 ? Ranges(nullptr, 0, c.n) : Ranges(&c.shares, thread, 0);
        c.task(ranges);
      },
      &context);
}

// Memory that a thread reads next: the lines from `next` to `end`.
struct ReadAhead {
  const uint8_t* next = nullptr;
  const uint8_t* end = nullptr;
};

// The threads of one run_team call: each runs the same task, and they meet at barriers.
// For work made of many short steps that depend on each other (a decoding step's layers),
// where a parallel loop per step would start and stop the threads every few microseconds.
class Team {
 public:
  struct State;  // shared by the team's threads (parallel.cpp)
  Team(State* state, int thread, int threads) : state_(state), thread_(thread), threads_(threads) {}

  // This thread's number, in [0, threads()); thread 0 is the caller of run_team.
  int thread() const { return thread_; }
  int threads() const { return threads_; }

  // Returns once every thread of the team has called it as many times; what each wrote
  // before its call is visible to all after theirs. Throws (ending the task on this
  // thread) when another thread's task has thrown, so no thread waits forever.
  void barrier();
  // As barrier(), and while it waits, asks the memory for the lines of `ahead`, a few at a
  // time from ahead.next on (which it advances): a thread that arrives early spends its
  // wait bringing in what it reads next.
  void barrier(ReadAhead& ahead);

 private:
  State* state_;
  int thread_, threads_;
};

namespace detail {
void run_team(void (*task)(Team& team, void* context), void* context);
}  // namespace detail

// Runs task(team) on every thread of the pool (on the caller alone, as a team of one, when
// the pool is busy or has one thread) and returns when all have returned. Loops and
// kernels started inside run on their calling thread alone; share work through
// SharedLoop. The first exception a task throws reaches the caller once all have stopped.
// Hand the threads other than 0 the arrays they write, made before the start, rather than
// letting them make arrays: in a decoding step, arrays made and dropped on thread 1 made
// thread 0's next short steps take 10-20 us instead of 3.
template <class Task>
void run_team(Task&& task) {
  detail::run_team(
      [](Team& team, void* context) {
        (*static_cast<std::remove_reference_t<Task>*>(context))(team);
      },
      &task);
}

// A loop over [0, items) whose pieces the threads of a team share as parallel_ranges
// shares them (a thread slowed down hands its rest to the others). Made before the team
// starts; each thread of the team takes its pieces once per round, through ranges(team).
class SharedLoop {
 public:
  SharedLoop(int64_t items, int64_t cost_per_item);

  // The pieces for this thread of `team` (all of [0, items) in a team of one).
  Ranges ranges(const Team& team);

  // Starts another round: all of [0, items) to share again. Call it on one thread between
  // two barriers of the team, when no thread takes pieces of this loop until the second.
  void reset();

  // The first item of this thread's share as dealt (0 in a team of one): where its pieces
  // start unless another thread has taken them.
  int64_t share_start(const Team& team) const {
    return team.threads() == 1 ? 0 : shares_.share_start(team.thread());
  }

 private:
  int64_t items_;
  detail::WorkShares shares_;
};

// Calls body(begin, end) for pieces that together cover [0, n) exactly once, on several
// threads when n * cost_per_item (element operations) is at least kParallelMinWork. One
// thread may get several pieces; those of one share come in order.
template <class Body>
void parallel_for(int64_t n, int64_t cost_per_item, Body&& body) {
  parallel_ranges(n, cost_per_item, [&body](Ranges& ranges) {
    int64_t begin, end;
    while (ranges.next(begin, end)) body(begin, end);
  });
}

}  // namespace tensor
