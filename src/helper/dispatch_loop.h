// The dispatch loop: the main thread's work after start-up. It takes command batches
// from the queue, keeps at most one streaming session, writes the resulting events
// and decides when the process ends.
//
// Not thread-safe: one thread runs the loop and owns the session and the decoder.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "helper/command_queue.h"
#include "helper/stale_step.h"
#include "local_asr_core/streaming_transcription.h"

namespace helper {

using Event = local_asr_core::LocalASRProtocol::Event;

class DispatchLoop {
 public:
  struct Dependencies {
    CommandQueue& queue;
    std::function<void(const Event&)> emit;
    // A decoder for each new session, given the check that stops a stale partial step
    // (stale_step.h); the session owns it and drops it when it ends.
    std::function<std::shared_ptr<local_asr_core::SegmentDecoder>(StaleCheck)> newDecoder;
    local_asr_core::StreamingTranscription::Config sessionConfig;
    double idleSeconds = 900;
    std::function<void()> clearCache;  // frees the array library's buffer cache
    double batchWaitSeconds = 5;       // how long one `next` waits for commands
  };

  explicit DispatchLoop(Dependencies deps);

  // Runs until input closes (logs "stdin closed, exiting") or, with no session, the
  // idle limit passes (logs "idle for W s, exiting"); returns the exit code, 0.
  int run();

  // Handles one non-empty batch: every command in order, then the partial step. With
  // the timing log on, a partial is logged with the time since newestAudioArrival. A
  // partial step that a waiting command makes stale stops and writes nothing (stale_step.h).
  // A session whose decode throws anything else (memory exhausted included) gets an
  // `error` event with "decode failed: " and the message, and ends; the loop goes on
  // serving.
  void handleBatch(const std::vector<Command>& commands,
                   std::optional<std::chrono::steady_clock::time_point> newestAudioArrival = {});

 private:
  bool matches(const std::optional<std::string>& sid) const;
  void handle(const Command& command);
  void finish(const Command& command);
  // The active session's stepIfDue, or nothing when a waiting command made it stale.
  std::optional<local_asr_core::StreamingTranscription::Partial> partialStep();
  // Whether `command` ends or replaces the active session.
  bool endsSession(const Command& command) const;
  // The StaleCheck of the active session's decoder.
  void stopIfStale() const;
  // Drops the active session, if any.
  void endSession();
  // Reports `error` for the active session and drops it.
  void failSession(const std::exception& error);

  Dependencies deps_;
  std::shared_ptr<local_asr_core::StreamingTranscription> activeSession_;
  std::optional<std::string> activeSid_;
  bool inPartialStep_ = false;
};

// "idle for W s, exiting", W being `idleSeconds` truncated toward zero; a value
// outside the int64 range or not finite is written as the C library prints it.
std::string idleExitMessage(double idleSeconds);

}  // namespace helper
