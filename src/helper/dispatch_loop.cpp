/*
 * Turns batches of commands into events for at most one streaming session. run takes a batch from
 * the queue, handleBatch applies its commands in order and then tries a single partial step, so a
 * burst of audio costs one step and not one per command. During that step the check given to the
 * decoder looks into the queue and throws StaleStep to abandon work that a waiting command makes
 * pointless. The session and its sid describe one state and are cleared together by endSession.
 */
#include "helper/dispatch_loop.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "helper/output.h"
#include "unicode_text/characters.h"

namespace helper {

namespace protocol = local_asr_core::LocalASRProtocol;
using Kind = Command::Kind;

DispatchLoop::DispatchLoop(Dependencies deps) : deps_(std::move(deps)) {}

std::string idleExitMessage(double idleSeconds) {
  std::string seconds;
  // Casting NaN or a value outside int64 is undefined, so the bound sits just below 2^63 (about
  // 9.22e18). 900.7 gives "900", while 1e19 goes through %g and gives "1e+19".
  if (std::isfinite(idleSeconds) && std::fabs(idleSeconds) < 9.2e18) {
    seconds = std::to_string(static_cast<int64_t>(idleSeconds));
  } else {
    char text[32];
    std::snprintf(text, sizeof text, "%g", idleSeconds);
    seconds = text;
  }
  return "idle for " + seconds + " s, exiting";
}

int DispatchLoop::run() {
  using Clock = std::chrono::system_clock;
  auto lastActivity = Clock::now();
  for (;;) {
    auto batch = deps_.queue.next(std::chrono::duration<double>(deps_.batchWaitSeconds));
    if (batch.closed) {
      log("stdin closed, exiting");
      return 0;
    }
    if (batch.commands.empty()) {
      if (activeSession_) continue;
      const double idle = std::chrono::duration<double>(Clock::now() - lastActivity).count();
      // Checked only after an empty wait, so with a limit of 900 s and waits of 5 s the exit can
      // come about 5 s late. An infinite or NaN limit never compares true, which leaves the end of
      // input as the way out.
      if (deps_.idleSeconds < idle) {
        log(idleExitMessage(deps_.idleSeconds));
        return 0;
      }
      continue;
    }
    lastActivity = Clock::now();
    handleBatch(batch.commands, batch.newestAudioArrival);
  }
}

void DispatchLoop::handleBatch(
    const std::vector<Command>& commands,
    std::optional<std::chrono::steady_clock::time_point> newestAudioArrival) {
  for (const auto& command : commands) {
    // Caught per command, so the rest of the batch is still handled: if an append throws, a later
    // finish for that sid is answered with "no such session".
    try {
      handle(command);
    } catch (const std::exception& e) {
      failSession(e);
    }
  }
  if (!activeSession_) return;
  try {
    if (auto partial = partialStep()) {
      deps_.emit(Event(Event::Kind::partial, activeSid_, partial->text, partial->fixed));
      if (timingLogEnabled() && newestAudioArrival) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - *newestAudioArrival);
        log("partial: " + std::to_string(ms.count()) + " ms after its newest audio arrived");
      }
    }
  } catch (const std::exception& e) {
    failSession(e);
  }
}

std::optional<local_asr_core::StreamingTranscription::Partial> DispatchLoop::partialStep() {
  // The destructor lowers the flag on return and on every exception alike; left raised, it would
  // let stopIfStale interrupt the decode of a later finish.
  struct Marked {
    bool& flag;
    explicit Marked(bool& f) : flag(f) { flag = true; }
    ~Marked() { flag = false; }
  } during(inPartialStep_);
  try {
    return activeSession_->stepIfDue();
  } catch (const StaleStep& stopped) {
    // The session is left in place: the command that made the step stale is still queued and will
    // end or replace it in a following batch.
    if (timingLogEnabled()) log(stopped.what());
    return std::nullopt;
  }
}

bool DispatchLoop::endsSession(const Command& command) const {
  return command.t == Kind::begin ||
         ((command.t == Kind::finish || command.t == Kind::cancel) && matches(command.sid));
}

// The flag is tested first, so outside a partial step the queue is not locked and nothing is
// thrown. A finish therefore runs to its full result even when the next begin is already waiting.
void DispatchLoop::stopIfStale() const {
  if (inPartialStep_ &&
      deps_.queue.holds([this](const Command& command) { return endsSession(command); })) {
    throw StaleStep();
  }
}

void DispatchLoop::failSession(const std::exception& error) {
  const std::string message = std::string("decode failed: ") + error.what();
  log(message);
  // Emitted before endSession, which clears the sid that the event carries.
  deps_.emit(Event(Event::Kind::error, activeSid_, std::nullopt, std::nullopt, std::nullopt,
                   std::nullopt, std::nullopt, message));
  endSession();
  if (deps_.clearCache) deps_.clearCache();
}

void DispatchLoop::endSession() {
  activeSession_.reset();  // with it its decoder and what that kept
  activeSid_.reset();
}

// An absent sid matches only an absent one. activeSid_ is also empty when there is no session, so
// audio and finish test activeSession_ as well.
bool DispatchLoop::matches(const std::optional<std::string>& sid) const {
  if (!sid || !activeSid_) return !sid && !activeSid_;
  return unicode_text::canonicallyEqual(*sid, *activeSid_);
}

void DispatchLoop::handle(const Command& command) {
  switch (command.t) {
    case Kind::begin:
      activeSid_ = command.sid;
      // The new session is built before the assignment releases the old one, which ends without an
      // event. The check captures this, so the loop must stay at its address while the session
      // lives.
      activeSession_ = std::make_shared<local_asr_core::StreamingTranscription>(
          deps_.newDecoder([this] { stopIfStale(); }), command.context, command.latin,
          deps_.sessionConfig);
      break;
    case Kind::audio:
      // Audio for another sid, without a session or without pcm is dropped silently, whereas a
      // finish in that position gets an error event.
      if (activeSession_ && matches(command.sid) && command.pcm) {
        activeSession_->append(protocol::decodePCM(*command.pcm));
      }
      break;
    case Kind::finish:
      finish(command);
      break;
    case Kind::cancel:
      if (matches(command.sid)) {
        endSession();
      }
      break;
    case Kind::ping:
      deps_.emit(Event(Event::Kind::pong, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                       std::nullopt, std::nullopt, std::nullopt, protocol::version));
      break;
  }
}

void DispatchLoop::finish(const Command& command) {
  if (!activeSession_ || !matches(command.sid)) {
    deps_.emit(Event(Event::Kind::error, command.sid, std::nullopt, std::nullopt, std::nullopt,
                     std::nullopt, std::nullopt, "no such session"));
    return;
  }
  const auto t0 = std::chrono::steady_clock::now();
  // A throw here reaches handleBatch, which reports the failure and drops the session, so no final
  // event is written.
  auto result = activeSession_->finish();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto ms = static_cast<int64_t>(seconds * 1000);
  // Read while the session still exists. Both durations are cut to whole milliseconds: 1.2345 s
  // becomes 1234.
  const auto audioMs = static_cast<int64_t>(activeSession_->audioDuration() * 1000);
  deps_.emit(Event(Event::Kind::final, activeSid_, std::move(result.text), std::nullopt,
                   std::move(result.language), ms, audioMs));
  endSession();
  if (deps_.clearCache) deps_.clearCache();
}

}  // namespace helper
