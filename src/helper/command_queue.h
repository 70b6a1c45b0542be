// CommandQueue: commands read from standard input, handed to the dispatch loop in
// batches.
//
// Thread-safe for one producer (the intake thread: `push`, `close`) and one consumer
// (the dispatch loop: `next`). The mutex is held only for the short queue operations.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "local_asr_core/protocol.h"

namespace helper {

using Command = local_asr_core::LocalASRProtocol::Command;

class CommandQueue {
 public:
  // What `next` gives: every pending command in arrival order (possibly none, when
  // nothing arrived in time), or `closed` once input has ended and all was taken.
  struct Batch {
    std::vector<Command> commands;
    bool closed = false;
  };

  // Appends one command and wakes the consumer.
  void push(Command command);

  // Marks the end of input (once) and wakes the consumer.
  void close();

  // Takes all pending commands. When there are none, waits once (no loop: a
  // spurious wake-up gives an empty batch) up to `timeout` for a push or a close.
  // Pending commands are always delivered before the closed result.
  Batch next(std::chrono::duration<double> timeout);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Command> items_;
  bool closed_ = false;
};

}  // namespace helper
