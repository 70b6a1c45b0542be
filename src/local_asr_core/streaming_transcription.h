// A streaming transcription session: turns a growing buffer of audio samples
// into a live transcript without ever decoding the whole buffer again.
//
// The buffer is split into a committed prefix, decoded once into
// committedText(), and an uncommitted tail that is decoded from scratch
// whenever a partial result is due. Once the tail grows long, its older part is
// committed at the quietest point of the audio, as many times as needed, and the
// committed samples are dropped: memory holds only the tail (and the text), and
// no decode covers more than about commitAfter seconds. finish() decodes what
// is left.
// The recogniser is reached only through SegmentDecoder, so the session knows
// no model.
//
// Not thread-safe: one thread uses a session at a time; the decoder is called
// synchronously on that thread. The session shares ownership of its decoder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace local_asr_core {

// A contiguous range of a session's sample buffer: samples = buffer[start, end).
struct SampleRange {
  std::span<const float> samples;
  int64_t start;
  int64_t end;
};

// The recogniser seen by a session.
class SegmentDecoder {
 public:
  virtual ~SegmentDecoder() = default;

  // The text recognised in `range` (mono samples at the session's sample
  // rate), with an optional context prompt and an optional language name
  // ("Chinese", "Japanese", "Korean" or the session's Latin language). May be
  // empty; reports no errors.
  virtual std::string decode(SampleRange range, const std::optional<std::string>& context,
                             const std::optional<std::string>& language) = 0;
};

class StreamingTranscription {
 public:
  // Session tunables; all durations in seconds.
  //
  // Values that make the commit search meaningless never crash the session:
  // when commitSearchFrom × sampleRate or commitTailGuard × sampleRate is not a
  // finite number within signed 64 bits, when commitTailGuard is negative, or
  // when sampleRate is below 50 (empty search window), a commit attempt finds
  // no split point and commits nothing. A split is never outside
  // [commitIndex, buffer length].
  struct Config {
    int64_t sampleRate = 16000;     // samples per second of the buffer
    double partialStep = 0.8;       // audio needed since the last partial decode
    double minPartial = 0.5;        // uncommitted audio needed for a partial
    double commitAfter = 12.0;      // uncommitted audio that triggers a commit
    double commitSearchFrom = 6.0;  // quiet-point search starts this far after the commit index
    double commitTailGuard = 0.6;   // ... and ends this far before the end of the buffer
    float silenceRMS = 0.0015f;     // stretches with a lower RMS are silence, never decoded
  };

  // The whole transcript so far. Its first `fixed` grapheme clusters are settled:
  // every later partial and the final begin with them. They are the committed text
  // without its last cluster, which the next committed piece may still change by
  // joining it (a combining mark, a second regional indicator, a Hangul vowel jamo).
  struct Partial {
    std::string text;
    int64_t fixed;
    bool operator==(const Partial&) const = default;
  };

  // The final transcript and the language the final decode used or detected.
  struct Final {
    std::string text;
    std::optional<std::string> language;
    bool operator==(const Final&) const = default;
  };

  // `context` is trimmed of whitespace and newlines (general category Z,
  // U+000A-U+000D, U+0085) at both ends and dropped when nothing is left;
  // `latinLanguage` is kept unchanged.
  // REQUIRES: decoder != nullptr.
  StreamingTranscription(std::shared_ptr<SegmentDecoder> decoder,
                         std::optional<std::string> context,
                         std::optional<std::string> latinLanguage, Config config);
  // The same with the default Config. (A nested type with member initializers
  // cannot be a default argument inside its own class.)
  StreamingTranscription(std::shared_ptr<SegmentDecoder> decoder,
                         std::optional<std::string> context,
                         std::optional<std::string> latinLanguage);

  // Appends samples to the buffer.
  void append(std::span<const float> samples);

  // Samples received so far (committed ones included), and their length in seconds.
  int64_t sampleCount() const;
  double audioDuration() const;

  // While the uncommitted tail is at least commitAfter long, commits audio at a
  // quiet point within commitAfter of the commit index (each commit calls the
  // decoder at most twice); then re-decodes the tail when a partial is due (one
  // call). Returns the current result when a partial was due or a commit was
  // attempted, otherwise nothing.
  std::optional<Partial> stepIfDue();

  // Commits as stepIfDue does, then decodes the uncommitted tail (unless it is
  // shorter than 0.15 s or silent) and returns the whole transcript. The session
  // is not meant to be used afterwards.
  Final finish();

  const Config& config() const { return config_; }
  const std::optional<std::string>& context() const { return context_; }
  const std::optional<std::string>& latinLanguage() const { return latinLanguage_; }
  // The samples kept in memory: those from bufferStart() on (never fewer than the
  // uncommitted tail).
  const std::vector<float>& samples() const { return samples_; }
  int64_t bufferStart() const { return bufferStart_; }
  int64_t commitIndex() const { return commitIndex_; }
  const std::string& committedText() const { return committedText_; }
  const std::string& tailDraft() const { return tailDraft_; }
  int64_t lastDraftIndex() const { return lastDraftIndex_; }

  // The language suggested by the script of `text`: any Kana -> "Japanese";
  // Hangul count >= 1 and >= Han count -> "Korean"; any Han -> "Chinese"; at
  // least two ASCII letters -> `latin` (possibly absent); otherwise nothing.
  static std::optional<std::string> scriptLanguage(std::string_view text,
                                                   const std::optional<std::string>& latin);

  // Concatenates the pieces, each trimmed of Zs characters and tabs at both
  // ends, skipping empty ones, with one space between two pieces only where the
  // neighbouring characters are both ASCII and neither is a space.
  static std::string joined(const std::vector<std::string>& pieces);

  // The start of the middle window of the quietest run of 15 consecutive
  // windows of sampleRate / 50 samples cut from [from, to) (clamped to the
  // buffer), the earliest on ties; nothing when fewer than 15 windows fit.
  static std::optional<int64_t> quietestPoint(std::span<const float> samples, int64_t from,
                                              int64_t to, int64_t sampleRate);

 private:
  struct SegmentText {
    std::string text;
    std::optional<std::string> language;
  };

  // Commits while the tail is long enough and drops the committed samples; returns
  // whether a commit was attempted.
  bool commitWhileDue();
  // One commit at a quiet point; returns whether the commit index moved.
  bool commitStep();
  Partial currentResult() const;
  SegmentText decodeSegment(int64_t start, int64_t end) const;
  bool isSilent(int64_t start, int64_t end) const;
  double seconds(int64_t sampleCount) const;
  SampleRange range(int64_t start, int64_t end) const;

  Config config_;
  std::shared_ptr<SegmentDecoder> decoder_;
  std::optional<std::string> context_;
  std::optional<std::string> latinLanguage_;
  std::vector<float> samples_;  // the buffer from bufferStart_ on
  int64_t bufferStart_ = 0;
  int64_t commitIndex_ = 0;
  std::string committedText_;
  std::string tailDraft_;
  int64_t lastDraftIndex_ = 0;
};

}  // namespace local_asr_core
