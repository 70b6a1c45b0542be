#include "helper/command_queue.h"

namespace helper {

void CommandQueue::push(Command command) {
  const size_t audioBytes = command.pcm ? command.pcm->size() : 0;
  {
    std::unique_lock lock(mutex_);
    producerWaiting_ = pendingAudioBytes_ > maxPendingAudioBytes_;
    taken_.wait(lock, [this] { return pendingAudioBytes_ <= maxPendingAudioBytes_; });
    producerWaiting_ = false;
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
      if (closed_) return {{}, true};
      const auto deadline =
          std::chrono::system_clock::now() +
          std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout);
      changed_.wait_until(lock, deadline);
      if (items_.empty()) return {{}, closed_};
    }
    batch.commands.swap(items_);
    pendingAudioBytes_ = 0;
  }
  taken_.notify_one();
  return batch;
}

bool CommandQueue::producerWaiting() {
  std::lock_guard lock(mutex_);
  return producerWaiting_;
}

}  // namespace helper
