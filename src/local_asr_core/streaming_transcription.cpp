/*
 * Turns a growing stream of samples into text made of two parts: committed text, which is only
 * ever extended, and a draft of the open tail behind it, which is replaced as audio arrives.
 * append() only buffers; stepIfDue() first commits stretches that have grown too long, then
 * refreshes the draft if enough new audio has come; finish() commits what is due and decodes the
 * rest. Sample positions count from the first sample ever appended, and bufferStart_ maps them
 * onto the buffer, whose committed front is dropped.
 */
#include "local_asr_core/streaming_transcription.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cassert>
#include <cmath>

#include "unicode_text/characters.h"
#include "unicode_text/trimming.h"

namespace local_asr_core {
namespace {

// Seconds at which finish() decodes a leftover tail.
constexpr double minFinalTail = 0.15;

// The quiet-point search looks at 15 windows of 20 ms (300 ms) at a time and
// returns the start of the middle one.
constexpr int64_t windowsPerSecond = 50;
constexpr int64_t windowsPerStretch = 15;
constexpr int64_t middleWindow = 7;

// Sum of squares in single precision.
float energy(std::span<const float> samples) {
  float sum = 0.0f;
  for (const float s : samples) sum += s * s;
  return sum;
}

// trunc(seconds × sampleRate) as a sample count, or nothing when the product
// is not a finite number within signed 64 bits.
std::optional<int64_t> samplesIn(double seconds, int64_t sampleRate) {
  const double product = seconds * static_cast<double>(sampleRate);
  constexpr double limit = 9223372036854775808.0;                   // 2^63
  if (!(product > -limit && product < limit)) return std::nullopt;  // also NaN
  return static_cast<int64_t>(product);
}

// A missing context and one of only whitespace both come out empty, which the constructor treats
// as no context at all.
std::string trimmedContext(const std::optional<std::string>& context) {
  return context ? std::string(unicode_text::trimmed(*context, unicode_text::isWhitespaceOrNewline))
                 : std::string();
}

}  // namespace

StreamingTranscription::StreamingTranscription(std::shared_ptr<SegmentDecoder> decoder,
                                               std::optional<std::string> context,
                                               std::optional<std::string> latinLanguage,
                                               Config config)
    : config_(config), decoder_(std::move(decoder)), latinLanguage_(std::move(latinLanguage)) {
  assert(decoder_ != nullptr);
  std::string trimmed = trimmedContext(context);
  if (!trimmed.empty()) context_ = std::move(trimmed);
}

StreamingTranscription::StreamingTranscription(std::shared_ptr<SegmentDecoder> decoder,
                                               std::optional<std::string> context,
                                               std::optional<std::string> latinLanguage)
    : StreamingTranscription(std::move(decoder), std::move(context), std::move(latinLanguage),
                             Config{}) {}

void StreamingTranscription::append(std::span<const float> samples) {
  samples_.insert(samples_.end(), samples.begin(), samples.end());
}

int64_t StreamingTranscription::sampleCount() const {
  // Counts every sample ever appended, including those already dropped from the front of the
  // buffer.
  return bufferStart_ + static_cast<int64_t>(samples_.size());
}

double StreamingTranscription::audioDuration() const { return seconds(sampleCount()); }

double StreamingTranscription::seconds(int64_t sampleCount) const {
  return static_cast<double>(sampleCount) / static_cast<double>(config_.sampleRate);
}

// Takes absolute positions, with bufferStart_ <= start <= end <= sampleCount(). The span is a view
// into samples_, so it must not be used after an append or a commit has changed the buffer.
SampleRange StreamingTranscription::range(int64_t start, int64_t end) const {
  return {std::span<const float>(samples_).subspan(static_cast<size_t>(start - bufferStart_),
                                                   static_cast<size_t>(end - start)),
          start, end};
}

// Needs end > start: an empty range would divide zero by zero, and the resulting NaN counts as not
// silent. Callers rule that out first.
bool StreamingTranscription::isSilent(int64_t start, int64_t end) const {
  const float meanSquare = energy(range(start, end).samples) / static_cast<float>(end - start);
  return std::sqrt(meanSquare) < config_.silenceRMS;  // NaN is not silent
}

// Returns whether a commit was tried, not whether it succeeded. One call may commit several
// stretches, for example after a large append.
bool StreamingTranscription::commitWhileDue() {
  bool attempted = false;
  while (config_.commitAfter <= seconds(sampleCount() - commitIndex_)) {
    attempted = true;
    if (!commitStep()) break;
  }
  // Committed samples are never decoded again: drop them.
  samples_.erase(samples_.begin(), samples_.begin() + (commitIndex_ - bufferStart_));
  // Must change together with the erase above, or absolute positions would point at the wrong
  // samples.
  bufferStart_ = commitIndex_;
  return attempted;
}

std::optional<StreamingTranscription::Partial> StreamingTranscription::stepIfDue() {
  const int64_t n = sampleCount();
  const bool commitAttempted = commitWhileDue();
  // Computed after the commit, which may have moved commitIndex_; n is still right, since dropping
  // samples does not change sampleCount().
  const int64_t u = n - commitIndex_;
  const bool due =
      config_.partialStep <= seconds(n - lastDraftIndex_) && config_.minPartial <= seconds(u);
  // A commit attempt gives a result even when no draft is due, because it may have changed the
  // committed text and cleared the draft.
  if (!due) return commitAttempted ? std::optional(currentResult()) : std::nullopt;

  lastDraftIndex_ = n;
  // The u == 0 test must come first, as isSilent cannot take an empty range. A silent tail clears
  // the old draft without calling the decoder.
  if (u == 0 || isSilent(commitIndex_, n)) {
    tailDraft_.clear();
  } else {
    // Drafts are decoded without context or language; those are only used for text that is
    // committed or final.
    tailDraft_ = decoder_->decode(range(commitIndex_, n), std::nullopt, std::nullopt);
  }
  return currentResult();
}

StreamingTranscription::Partial StreamingTranscription::currentResult() const {
  // committedText_ is a joined text, so it is trimmed and begins this and every later
  // result. Appended text can change only its last cluster (a combining mark, a second
  // regional indicator, a vowel jamo joins it), so all clusters but that one are fixed.
  const int64_t fixed = std::max<int64_t>(unicode_text::graphemeCount(committedText_) - 1, 0);
  return {joined({committedText_, tailDraft_}), fixed};
}

bool StreamingTranscription::commitStep() {
  const int64_t n = sampleCount();
  const std::optional<int64_t> searchOffset =
      samplesIn(config_.commitSearchFrom, config_.sampleRate);
  const std::optional<int64_t> guard = samplesIn(config_.commitTailGuard, config_.sampleRate);
  int64_t from = 0;
  // Unusable settings find no split point: nothing is committed.
  if (!searchOffset || !guard || *guard < 0 || config_.sampleRate < windowsPerSecond ||
      __builtin_add_overflow(commitIndex_, *searchOffset, &from)) {
    return false;
  }
  // With guard >= 0 the split is at most n. A tail longer than commitAfter is cut
  // within commitAfter of the commit index, so that no decode covers more.
  int64_t to = n - *guard;
  // Suppose commitAfter is 25 s, the search starts at 15 s, the guard is 2 s and the tail is 30 s
  // long: the search would end at 28 s and is cut back to 25 s. The limit is skipped if it would
  // end the search at or before its start.
  const std::optional<int64_t> longest = samplesIn(config_.commitAfter, config_.sampleRate);
  if (longest && *longest > *searchOffset && *longest < to - commitIndex_)
    to = commitIndex_ + *longest;
  // The search works on buffer positions. bufferStart_ can lag behind commitIndex_ here, because
  // samples are dropped only after the last step of the loop.
  const std::optional<int64_t> quiet =
      quietestPoint(samples_, from - bufferStart_, to - bufferStart_, config_.sampleRate);
  const int64_t split = quiet ? *quiet + bufferStart_ : to;
  // Each successful step must move commitIndex_ forward, otherwise the loop in commitWhileDue
  // would never end.
  if (split <= commitIndex_) return false;

  if (!isSilent(commitIndex_, split)) {
    // Decoding comes before the state changes: decodeSegment still reads tailDraft_ to find the
    // language, and if the decoder throws, this stretch stays uncommitted. Silent stretches are
    // passed over without adding text.
    committedText_ = joined({committedText_, decodeSegment(commitIndex_, split).text});
  }
  commitIndex_ = split;
  tailDraft_.clear();
  // The discarded draft may have reached past the split. Moving the mark back makes the remaining
  // tail count as new audio: with the last draft at 100 and a split at 80, it becomes 80.
  lastDraftIndex_ = std::min(split, lastDraftIndex_);
  return true;
}

StreamingTranscription::SegmentText StreamingTranscription::decodeSegment(int64_t start,
                                                                          int64_t end) const {
  // The text known so far, draft included, usually settles the language, and one decode is enough.
  // Otherwise the segment is decoded plainly first, and its own text is used to detect the
  // language.
  if (auto language = scriptLanguage(committedText_ + tailDraft_, latinLanguage_)) {
    return {decoder_->decode(range(start, end), context_, language), language};
  }
  std::string text = decoder_->decode(range(start, end), std::nullopt, std::nullopt);
  std::optional<std::string> detected = scriptLanguage(committedText_ + text, latinLanguage_);
  // The context prompt is only ever passed together with a language.
  if (detected && context_) text = decoder_->decode(range(start, end), context_, detected);
  return {std::move(text), std::move(detected)};
}

StreamingTranscription::Final StreamingTranscription::finish() {
  commitWhileDue();
  const int64_t n = sampleCount();
  const int64_t r = n - commitIndex_;
  // A tail that is empty, shorter than 0.15 s or silent adds no text, though an existing draft
  // still helps to determine the language.
  if (r == 0 || seconds(r) < minFinalTail || isSilent(commitIndex_, n)) {
    return {committedText_, scriptLanguage(committedText_ + tailDraft_, latinLanguage_)};
  }
  SegmentText tail = decodeSegment(commitIndex_, n);
  return {joined({committedText_, tail.text}), std::move(tail.language)};
}

std::optional<std::string> StreamingTranscription::scriptLanguage(
    std::string_view text, const std::optional<std::string>& latin) {
  int64_t han = 0, kana = 0, hangul = 0, latinLetters = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int64_t>(text.size());
  for (int64_t i = 0; i < length;) {
    UChar32 c;
    // Advances i past one character and sets c negative for ill-formed bytes, which then match
    // none of the ranges.
    U8_NEXT(s, i, length, c);
    if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF))
      ++han;
    else if (c >= 0x3040 && c <= 0x30FF)
      ++kana;
    else if (c >= 0xAC00 && c <= 0xD7AF)
      ++hangul;
    else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
      ++latinLetters;
  }
  // The order of these tests matters. Japanese mixes kana with Han characters, so a single kana
  // outweighs any number of them. Hangul wins a tie: 2 Hangul and 2 Han give Korean, 2 and 3 give
  // Chinese. Latin letters count only when none of these scripts occur, and a single letter is too
  // little.
  if (kana > 0) return "Japanese";
  if (hangul >= 1 && hangul >= han) return "Korean";
  if (han > 0) return "Chinese";
  if (latinLetters >= 2) return latin;
  return std::nullopt;
}

// Trims each piece, skips the empty ones and adds a space only between two ASCII characters: "one"
// and "two" give "one two", while a Chinese piece followed by "two" is joined directly. The result
// itself has no outer spaces or tabs.
std::string StreamingTranscription::joined(const std::vector<std::string>& pieces) {
  std::string result;
  for (const std::string& piece : pieces) {
    const std::string_view part = unicode_text::trimmed(piece, unicode_text::isSpaceOrTab);
    if (part.empty()) continue;
    // Scalars are ASCII exactly when their first (or last) byte is.
    const auto isASCIIOtherThanSpace = [](char c) {
      return static_cast<unsigned char>(c) < 0x80 && c != ' ';
    };
    if (!result.empty() && isASCIIOtherThanSpace(result.back()) &&
        isASCIIOtherThanSpace(part.front())) {
      result += ' ';
    }
    result += part;
  }
  return result;
}

std::optional<int64_t> StreamingTranscription::quietestPoint(std::span<const float> samples,
                                                             int64_t from, int64_t to,
                                                             int64_t sampleRate) {
  const int64_t start = std::max<int64_t>(from, 0);
  const int64_t stop = std::min(to, static_cast<int64_t>(samples.size()));
  // At 16000 samples per second a window is 320 samples and a stretch 4800; a shorter range gives
  // nothing. Samples left over after the last whole window are ignored.
  const int64_t w = sampleRate / windowsPerSecond;
  if (w <= 0 || stop <= start || stop - start < windowsPerStretch * w) return std::nullopt;

  const int64_t m = (stop - start) / w;
  std::vector<float> energies(static_cast<size_t>(m));
  for (int64_t k = 0; k < m; ++k) {
    energies[k] =
        energy(samples.subspan(static_cast<size_t>(start + k * w), static_cast<size_t>(w)));
  }
  float sum = 0.0f;
  for (int64_t k = 0; k < windowsPerStretch; ++k) sum += energies[k];
  float best = sum;
  int64_t bestIndex = 0;
  for (int64_t i = 1; i <= m - windowsPerStretch; ++i) {
    // Slides the stretch by one window, adding the one that enters and subtracting the one that
    // leaves, so the cost does not depend on the stretch length.
    sum = sum + (energies[i + windowsPerStretch - 1] - energies[i - 1]);
    // The strict comparison keeps the earliest of equally quiet stretches.
    if (sum < best) {
      best = sum;
      bestIndex = i;
    }
  }
  // With 320-sample windows and the best stretch at index 10, the result is start + 17 * 320 =
  // start + 5440, so quiet audio lies on both sides of the cut.
  return start + (bestIndex + middleWindow) * w;
}

}  // namespace local_asr_core
