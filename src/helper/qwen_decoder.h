// QwenDecoder: a session's SegmentDecoder over the loaded Qwen3ASRModel, with the decoding
// options the helper uses for every call, and the recogniser start-up that loads the model
// named by the helper's options. Each session gets a decoder of its own, which keeps what
// the decodes of its uncommitted tail share (a StreamingDecodeState per tail) and is
// dropped with the session. Used from the main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/helper_main.h"
#include "helper/options.h"
#include "local_asr_core/streaming_transcription.h"
#include "qwen3_asr/qwen3_asr_model.h"
#include "qwen3_asr/streaming_decode_state.h"

namespace helper {

class QwenDecoder : public local_asr_core::SegmentDecoder {
 public:
  // With `reuse`, decodes of one tail (the same first sample) share a decode state, and a
  // tail that follows a commit starts with what the last decode said beyond the commit as
  // its draft; without, every decode starts from scratch (for comparison). Each decode
  // calls `stale` before its features, encoder and prefill, before each piece of work
  // within the last two (a chunk, a window, a decoder layer) and before every generation
  // step, and lets what it throws through.
  QwenDecoder(std::shared_ptr<qwen3_asr::Qwen3ASRModel> model, bool reuse, StaleCheck stale = {});

  // The model's transcript of the range's samples (told 16000 Hz, whatever the session's
  // rate), up to 448 tokens, greedy (3-gram blocking beyond 15 s), with the context and
  // language given, trimmed of whitespace and newlines at both ends.
  std::string decode(local_asr_core::SampleRange range, const std::optional<std::string>& context,
                     const std::optional<std::string>& language) override;

  // The options of every call.
  static qwen3_asr::Qwen3DecodingOptions options(const std::optional<std::string>& context,
                                                 const std::optional<std::string>& language);

  const std::shared_ptr<qwen3_asr::Qwen3ASRModel> model;

 private:
  // The decodes of one tail: its state, and what its longest decode said (for the draft of
  // the tail after a commit, which decodes the tail shorter last).
  struct Tail {
    int64_t start = 0;
    qwen3_asr::StreamingDecodeState state;
    int64_t longestEnd = 0, lastEnd = 0;
    std::vector<int32_t> longest;
  };
  // The tail that starts at `start`: the current one, or a new one.
  Tail& tailAt(int64_t start);

  bool reuse_;
  StaleCheck stale_;
  std::optional<Tail> tail_;
};

// The timing log's line for one decode: "decode: S s of audio: features F ms, encoder E ms
// (c of C chunks, w of W windows), prefill P ms (p of N positions), K ids in G ms (a of d
// draft ids taken)".
std::string timingLine(const qwen3_asr::Qwen3ASRModel::StageTimes& times);

// Whether decodes reuse the work of earlier decodes of the same tail: yes unless the
// environment variable TOLVAN_LOCAL_ASR_NO_REUSE is "1" (for comparisons and tests).
bool reuseRequested(const char* noReuseValue);

// Loads the model of the options' --model-dir, --model-id, --cache-mb and (for tests)
// --config; its sessions' decoders reuse work as reuseRequested says. Throws what
// Qwen3ASRModel::load throws.
Recogniser loadQwenRecogniser(const HelperOptions& options);

}  // namespace helper
