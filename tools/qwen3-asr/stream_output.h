// What `qwen3-asr stream` shows: the transcript live on one terminal line, or one line
// per event when standard output is not a terminal, or the raw events as JSON lines;
// then the closing summary in the same style.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "local_asr_core/protocol.h"

namespace qwen3_asr_tool {

enum class OutputStyle { liveLine, lines, json };

struct StreamSummary {
  double audioSeconds = 0;
  int64_t readyMs = 0;                     // from starting the helper to its `ready`
  std::vector<double> partialLatenciesMs;  // one per measured partial
  int64_t partials = 0;                    // partials received
  int64_t finalMs = 0;                     // the final's decode time, as the helper reports it
  int64_t finalDelayMs = 0;                // from sending `finish` to receiving the final
  double rtf = 0;                          // first audio sent → final received, over the audio
  // The helper's user + system CPU seconds from `begin` to the final, per second of
  // audio; nothing when the platform cannot tell or there was no audio.
  std::optional<double> cpuSecondsPerAudioSecond;
};

// The value below which `fraction` of the sorted values lie (nearest rank), or
// nothing for no values.
std::optional<double> percentile(std::vector<double> values, double fraction);

class StreamOutput {
 public:
  // Writes to `out`; a live line is cut from the left to `columns` characters.
  StreamOutput(OutputStyle style, std::FILE* out, int columns = 80);

  // Shows one event: on a live line the committed text (`fixed`) plain and the draft
  // dimmed, in place; the final ends the line. `ready` shows only as JSON.
  void event(const local_asr_core::LocalASRProtocol::Event& event);

  // The summary: aligned lines of text (an unknown CPU figure as "n/a"), or one JSON
  // object with "t":"summary" (an unknown figure as null).
  void summary(const StreamSummary& summary);

 private:
  OutputStyle style_;
  std::FILE* out_;
  int columns_;
};

}  // namespace qwen3_asr_tool
