// The helper process from start to exit, with the recogniser supplied by the caller,
// so that the shipped executable and test builds share every other step.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "helper/options.h"
#include "helper/stale_step.h"
#include "local_asr_core/streaming_transcription.h"

namespace helper {

// A loaded recogniser: a decoder for each session (which may keep what the session's
// decodes share, and is dropped with the session), and how to free the array library's
// buffer cache.
struct Recogniser {
  // A session's decoder, which calls the check where a decode may stop (stale_step.h).
  std::function<std::shared_ptr<local_asr_core::SegmentDecoder>(StaleCheck)> newDecoder;
  std::function<void()> clearCache;
};

// Loads the model named by the options. Throws an exception whose what() describes
// the failure; it becomes the "load failed: " fatal event.
using RecogniserLoader = std::function<Recogniser(const HelperOptions&)>;

// The samples of the warm-up: one second of a 0.01-amplitude tone, sample i being
// float(sin(i * 0.05)) * 0.01f.
std::vector<float> warmUpTone();

// Runs the whole process: opens /dev/null on closed standard descriptors, keeps
// standard output for events, reads the options (a
// missing required option: usage `fatal` event, exit 2), loads the recogniser and warms
// it up with one decode of `warmUpTone` (a failure of either: "load failed: " `fatal`
// event, exit 1), clears the cache, writes `ready`, starts the intake thread and runs
// the dispatch loop. Ends the process with the loop's exit code; never returns.
[[noreturn]] void runHelper(const std::vector<std::string>& args, const RecogniserLoader& load);

}  // namespace helper
