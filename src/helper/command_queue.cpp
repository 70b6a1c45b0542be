/*
 * Hands commands from a producing thread to a consuming one under a single mutex. push appends to
 * a vector and counts its audio text; next swaps the whole vector out and resets that count, which
 * is what releases a blocked push. Both sides notify after unlocking, so the woken thread does not
 * run straight into a held mutex.
 */
#include "helper/command_queue.h"

#include <algorithm>
#include <utility>

namespace helper {

void CommandQueue::push(Command command) {
  // Measured here because command is moved from below.
  const size_t audioBytes = command.pcm ? command.pcm->size() : 0;
  {
    std::unique_lock lock(mutex_);
    producerWaiting_ = pendingAudioBytes_ > maxPendingAudioBytes_;
    // With a bound of 16 bytes and 10 pending, 10 more get in and make 20; the next push, even one
    // without audio, waits.
    taken_.wait(lock, [this] { return pendingAudioBytes_ <= maxPendingAudioBytes_; });
    producerWaiting_ = false;
    if (command.t == Command::Kind::audio) newestAudioArrival_ = std::chrono::steady_clock::now();
    items_.push_back(std::move(command));
    pendingAudioBytes_ += audioBytes;
  }
  changed_.notify_one();
}

void CommandQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_one();
}

CommandQueue::Batch CommandQueue::next(std::chrono::duration<double> timeout) {
  Batch batch;
  {
    std::unique_lock lock(mutex_);
    if (items_.empty()) {
      if (closed_) return {{}, true, std::nullopt};
      const auto deadline =
          std::chrono::system_clock::now() +
          std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout);
      changed_.wait_until(lock, deadline);
      if (items_.empty()) return {{}, closed_, std::nullopt};
    }
    batch.commands.swap(items_);
    batch.newestAudioArrival = std::exchange(newestAudioArrival_, std::nullopt);
    pendingAudioBytes_ = 0;
  }
  taken_.notify_one();
  return batch;
}

bool CommandQueue::holds(const std::function<bool(const Command&)>& test) {
  std::lock_guard lock(mutex_);
  return std::any_of(items_.begin(), items_.end(), test);
}

bool CommandQueue::producerWaiting() {
  std::lock_guard lock(mutex_);
  return producerWaiting_;
}

}  // namespace helper
