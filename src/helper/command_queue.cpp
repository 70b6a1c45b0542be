#include "helper/command_queue.h"

namespace helper {

void CommandQueue::push(Command command) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(command));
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
  std::unique_lock lock(mutex_);
  if (items_.empty()) {
    if (closed_) return {{}, true};
    const auto deadline = std::chrono::system_clock::now() +
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout);
    changed_.wait_until(lock, deadline);
    if (items_.empty()) return {{}, closed_};
  }
  Batch batch;
  batch.commands.swap(items_);
  return batch;
}

}  // namespace helper
