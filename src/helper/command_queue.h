// CommandQueue: commands read from standard input, handed to the dispatch loop in
// batches.
//
// Thread-safe for one producer (the intake thread: `push`, `close`) and one consumer
// (the dispatch loop: `next`). The mutex is held only for the short queue operations.
// The queue is bounded by the audio it holds: while its pending commands carry more
// than a bound of `pcm` text, `push` waits, so the intake stops reading and a host
// that sends faster than the helper can work is held back by the pipe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "local_asr_core/protocol.h"

namespace helper {

using Command = local_asr_core::LocalASRProtocol::Command;

// The default bound of pending `pcm` text: 16 MiB of base64 is 6.3 million samples,
// about 6.5 minutes of 16 kHz audio (25 MiB once decoded to floats).
inline constexpr size_t kMaxPendingAudioBytes = size_t{16} << 20;

class CommandQueue {
 public:
  // What `next` gives: every pending command in arrival order (possibly none, when
  // nothing arrived in time), or `closed` once input has ended and all was taken.
  struct Batch {
    std::vector<Command> commands;
    bool closed = false;
    // When the newest `audio` command among them was pushed (unset when none is there).
    std::optional<std::chrono::steady_clock::time_point> newestAudioArrival;
  };

  explicit CommandQueue(size_t maxPendingAudioBytes = kMaxPendingAudioBytes)
      : maxPendingAudioBytes_(maxPendingAudioBytes) {}

  // Appends one command and wakes the consumer. First waits, while the pending
  // commands carry more than the bound of `pcm` text, until the consumer takes them;
  // so one command of any size always gets in, on top of at most the bound.
  void push(Command command);

  // Marks the end of input (once) and wakes the consumer.
  void close();

  // Takes all pending commands. When there are none, waits once (no loop: a
  // spurious wake-up gives an empty batch) up to `timeout` for a push or a close.
  // Pending commands are always delivered before the closed result.
  Batch next(std::chrono::duration<double> timeout);

  // Whether a pending command passes `test`, asked by the consumer while it works (test
  // runs under the queue's lock: it must be quick and must not use the queue).
  bool holds(const std::function<bool(const Command&)>& test);

  // Whether a `push` is waiting for the consumer (for tests and diagnostics).
  bool producerWaiting();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;  // signalled to the consumer
  std::condition_variable taken_;    // signalled to a waiting producer
  std::vector<Command> items_;
  std::optional<std::chrono::steady_clock::time_point> newestAudioArrival_;
  size_t pendingAudioBytes_ = 0;
  size_t maxPendingAudioBytes_;
  bool producerWaiting_ = false;
  bool closed_ = false;
};

}  // namespace helper
