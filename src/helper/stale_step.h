// How a partial step stops early once its result could no longer be shown. The dispatch
// loop gives each session's decoder a StaleCheck, which the decoder calls where a decode
// may stop (before its stages, before each piece of work within the encoder and the
// prefill, and before each generation step). While the loop runs the partial step
// and a command waiting in the queue ends or replaces the session (a matching finish or
// cancel, or a begin), the check throws StaleStep; the loop then writes no partial and goes
// straight on to that command. A session whose decode stopped this way has changed nothing
// but the time of its last partial decode, so its final still covers all of its audio.
#pragma once

#include <exception>
#include <functional>

namespace helper {

class StaleStep final : public std::exception {
 public:
  const char* what() const noexcept override {
    return "partial step stopped: a waiting command ends the session";
  }
};

// Throws StaleStep when the work under way is stale; an empty check never stops anything.
using StaleCheck = std::function<void()>;

}  // namespace helper
