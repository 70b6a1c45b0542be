#include "tensor/parallel.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tensor {
namespace {

// Tells the core that this thread is spinning, so that it saves power and frees the
// shared pipeline.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// How long idle workers keep spinning before they sleep. Kernel calls of one decoding
// step follow each other within microseconds; waking a sleeping thread costs several.
// With more threads than cores a spinning thread would take a core from a working one,
// so then they sleep almost at once.
constexpr auto kSpinTime = std::chrono::microseconds(200);

int hardware_threads() {
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int threads_from_environment() {
  if (const char* value = std::getenv("OMP_NUM_THREADS")) {
    char* end = nullptr;
    const long n = std::strtol(value, &end, 10);
    if (end != value && n > 0 && n <= 1024) return static_cast<int>(n);
  }
  return hardware_threads();
}

class ThreadPool {
 public:
  explicit ThreadPool(int threads)
      : threads_(threads),
        spin_time_(threads <= hardware_threads() ? kSpinTime : std::chrono::microseconds(0)) {
    for (int i = 1; i < threads; ++i) workers_.emplace_back([this, i] { work(i); });
  }

  ~ThreadPool() {
    stopping_.store(true);
    generation_.fetch_add(1);
    generation_.notify_all();
    for (auto& worker : workers_) worker.join();
  }

  void run(void (*task)(int, int, void*), void* context) {
    if (threads_ == 1 || busy_.exchange(true, std::memory_order_acquire)) {
      task(0, 1, context);
      return;
    }
    task_ = task;
    context_ = context;
    failure_ = nullptr;
    running_.store(threads_ - 1, std::memory_order_relaxed);
    generation_.fetch_add(1);  // publishes the task (sequentially consistent)
    if (sleepers_.load() > 0) generation_.notify_all();
    run_catching(0);
    // The workers use the caller's context until they are done, even after a failure.
    wait_for_workers();
    const std::exception_ptr failure = failure_;
    busy_.store(false, std::memory_order_release);
    if (failure) std::rethrow_exception(failure);
  }

 private:
  void wait_for_workers() {
    const auto start = std::chrono::steady_clock::now();
    for (unsigned spin = 1; running_.load(std::memory_order_acquire) != 0; ++spin) {
      cpu_relax();
      // A worker the system has descheduled can take a whole time slice to finish.
      if (spin % 1024 == 0 && std::chrono::steady_clock::now() - start > spin_time_) {
        std::this_thread::yield();
      }
    }
  }

  // Runs this thread's part of the task; keeps the first exception any thread throws
  // for the caller to rethrow.
  void run_catching(int index) {
    try {
      task_(index, threads_, context_);
    } catch (...) {
      const std::lock_guard<std::mutex> lock(failure_mutex_);
      if (!failure_) failure_ = std::current_exception();
    }
  }

  void work(int index) {
    uint32_t seen = 0;
    for (;;) {
      uint32_t current;
      auto start = std::chrono::steady_clock::now();
      for (unsigned spin = 1; (current = generation_.load(std::memory_order_acquire)) == seen;
           ++spin) {
        cpu_relax();
        if (spin % 256 == 0 && std::chrono::steady_clock::now() - start > spin_time_) {
          // The caller notifies only when it sees a sleeper, and it bumps the generation
          // before it looks: either it sees this count, or wait() sees the new generation.
          sleepers_.fetch_add(1);
          generation_.wait(seen);
          sleepers_.fetch_sub(1);
          start = std::chrono::steady_clock::now();
        }
      }
      seen = current;
      if (stopping_.load()) return;
      run_catching(index);
      running_.fetch_sub(1, std::memory_order_acq_rel);
    }
  }

  const int threads_;
  const std::chrono::microseconds spin_time_;
  std::vector<std::thread> workers_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> stopping_{false};
  void (*task_)(int, int, void*) = nullptr;
  void* context_ = nullptr;
  std::mutex failure_mutex_;
  std::exception_ptr failure_;
  // Each on its own cache line: workers poll the first, the caller the last.
  alignas(64) std::atomic<uint32_t> generation_{0};
  std::atomic<int> sleepers_{0};
  alignas(64) std::atomic<int> running_{0};
};

ThreadPool& pool() {
  static ThreadPool instance(thread_count());
  return instance;
}

}  // namespace

struct Team::State {
  void (*task)(Team&, void*);
  void* context;
  std::mutex failure_mutex;
  std::exception_ptr failure;
  std::atomic<bool> failed{false};
  alignas(64) std::atomic<int> arrived{0};
  alignas(64) std::atomic<uint32_t> round{0};
};

namespace {

// Ends the task of a thread whose team has failed; never reaches the caller.
struct TeamStopped {};

}  // namespace

void Team::barrier() {
  ReadAhead nothing;
  barrier(nothing);
}

void Team::barrier(ReadAhead& ahead) {
  if (threads_ == 1) return;
  State& s = *state_;
  const uint32_t round = s.round.load(std::memory_order_acquire);
  if (s.arrived.fetch_add(1, std::memory_order_acq_rel) == threads_ - 1) {
    s.arrived.store(0, std::memory_order_relaxed);
    s.round.store(round + 1, std::memory_order_release);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  for (unsigned spin = 1; s.round.load(std::memory_order_acquire) == round; ++spin) {
    // A few lines per look at the round, so that the wait ends on time.
    for (int line = 0; line < 16 && ahead.next < ahead.end; ++line, ahead.next += 64) {
      __builtin_prefetch(ahead.next);
    }
    cpu_relax();
    if (spin % 256 != 0) continue;
    if (s.failed.load(std::memory_order_relaxed)) throw TeamStopped{};
    // A thread the system has descheduled can take a whole time slice to arrive.
    if (std::chrono::steady_clock::now() - start > kSpinTime) std::this_thread::yield();
  }
}

// At most this many pieces per thread in a team's loop, half of parallel_ranges's cap: a
// decoding step takes the pieces of seven loops per layer, and fewer, larger ones made it
// 1-2% faster (small 4-bit model, per-step alternation; 8 did as well as 16).
constexpr int64_t kTeamPiecesPerThread = 16;

SharedLoop::SharedLoop(int64_t items, int64_t cost_per_item)
    : items_(items),
      shares_(items,
              std::min(kTeamPiecesPerThread * thread_count(),
                       detail::piece_count(items, std::max<int64_t>(cost_per_item, 1),
                                           thread_count())),
              thread_count()) {}

void SharedLoop::reset() { shares_.reset(); }

Ranges SharedLoop::ranges(const Team& team) {
  if (team.threads() == 1) return Ranges(nullptr, 0, items_);
  return Ranges(&shares_, team.thread(), 0);
}

int thread_count() {
  static const int threads = threads_from_environment();
  return threads;
}

namespace detail {

void run_on_threads(void (*task)(int, int, void*), void* context) { pool().run(task, context); }

void run_team(void (*task)(Team&, void*), void* context) {
  Team::State state;
  state.task = task;
  state.context = context;
  run_on_threads(
      [](int thread, int threads, void* raw) {
        auto& s = *static_cast<Team::State*>(raw);
        Team team(&s, thread, threads);
        try {
          s.task(team, s.context);
        } catch (const TeamStopped&) {
        } catch (...) {
          const std::lock_guard<std::mutex> lock(s.failure_mutex);
          if (!s.failure) s.failure = std::current_exception();
          s.failed.store(true, std::memory_order_relaxed);
        }
      },
      &state);
  if (state.failure) std::rethrow_exception(state.failure);
}

// A share is the range of pieces [first, last) packed into one word, so that its owner
// and a thief change it with one compare-and-swap.
namespace {
uint64_t pack(uint64_t first, uint64_t last) { return first | last << 32; }
uint64_t first_of(uint64_t range) { return range & 0xffffffffu; }
uint64_t last_of(uint64_t range) { return range >> 32; }
}  // namespace

WorkShares::WorkShares(int64_t items, int64_t pieces, int threads)
    : items_(items),
      pieces_(pieces),
      threads_(threads),
      shares_(static_cast<size_t>(threads)) {
  reset();
}

void WorkShares::reset() {
  for (int t = 0; t < threads_; ++t) {
    shares_[t].range.store(
        pack(static_cast<uint64_t>(first_piece(t)), static_cast<uint64_t>(first_piece(t + 1))),
        std::memory_order_relaxed);
  }
}

bool WorkShares::next(int thread, int64_t& begin, int64_t& end) {
  std::atomic<uint64_t>& mine = shares_[thread].range;
  uint64_t range = mine.load(std::memory_order_relaxed);
  uint64_t piece;
  for (;;) {
    if (first_of(range) < last_of(range)) {
      if (!mine.compare_exchange_weak(range, pack(first_of(range) + 1, last_of(range)))) continue;
      piece = first_of(range);
      break;
    }
    // Own share used up: take the back half of the largest other share.
    int victim = -1;
    uint64_t victim_range = 0, largest = 0;
    for (int t = 0; t < threads_; ++t) {
      const uint64_t r = shares_[t].range.load(std::memory_order_relaxed);
      if (t != thread && last_of(r) - first_of(r) > largest) {
        victim = t;
        victim_range = r;
        largest = last_of(r) - first_of(r);
      }
    }
    if (victim < 0) return false;
    const uint64_t cut = last_of(victim_range) - (largest + 1) / 2;
    if (!shares_[victim].range.compare_exchange_strong(victim_range,
                                                       pack(first_of(victim_range), cut))) {
      range = mine.load(std::memory_order_relaxed);
      continue;
    }
    // Only this thread writes its own share once it is empty; thieves skip empty shares.
    mine.store(pack(cut + 1, last_of(victim_range)), std::memory_order_relaxed);
    piece = cut;
    break;
  }
  const auto p = static_cast<int64_t>(piece);
  begin = first_item(p);
  end = first_item(p + 1);
  return true;
}

int64_t piece_count(int64_t items, int64_t cost_per_item, int threads) {
  // Pieces of at least kParallelMinWork, and at most 32 per thread.
  const int64_t by_work = items / std::max<int64_t>(1, kParallelMinWork / cost_per_item);
  return std::min(items, std::clamp<int64_t>(by_work, threads, int64_t{32} * threads));
}

}  // namespace detail
}  // namespace tensor
