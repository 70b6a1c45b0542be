/*
 * Formats a stream's events and closing figures for one output, in the style fixed at
 * construction. Each event is written and flushed as it comes: as raw JSON, as a plain line of
 * text, or as a terminal line redrawn over the previous one. The summary reduces the collected
 * latencies to a median and a 95th percentile. No transcript is kept between calls, as an event
 * carries the whole text to show.
 */
#include "stream_output.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "unicode_text/characters.h"

namespace qwen3_asr_tool {

using local_asr_core::LocalASRProtocol::Event;

// Takes its own copy to sort, so the caller's values keep their order. For four values, 0.5 gives
// rank 2, the second smallest, and 0.95 gives ceil(3.8) = 4, the largest.
std::optional<double> percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const auto rank = size_t(std::ceil(fraction * double(values.size())));
  // Ranks count from 1; the clamp keeps a fraction of 0 from indexing before the first value.
  return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

// The minimum of 10 keeps the subtractions in liveLine above zero.
StreamOutput::StreamOutput(OutputStyle style, std::FILE* out, int columns)
    : style_(style), out_(out), columns_(std::max(columns, 10)) {}

namespace {

// The text on one terminal line: the committed characters plain, the draft dimmed,
// cut from the left with "…" when longer than the line.
std::string liveLine(const Event& e, int columns) {
  const std::string text = e.text.value_or("");
  // The elements are views, so the string they are cut from is held in a local for as long as they
  // are used.
  const std::vector<std::string_view> characters = unicode_text::userCharacters(text);
  // A missing or negative count becomes 0, and one beyond the text becomes its length.
  const size_t fixed =
      std::min(characters.size(), size_t(std::max<int64_t>(e.fixed.value_or(0), 0)));
  const size_t room = size_t(columns - 1);
  size_t first = 0;
  std::string line = "\r\033[K";
  if (characters.size() > room) {
    // One place goes to the ellipsis. With 80 columns room is 79, so of 100 characters the last 78
    // are shown, from index 22.
    first = characters.size() - (room - 1);
    line += "…";
  }
  for (size_t i = first; i < characters.size(); ++i) {
    // When the cut falls inside the draft, dimming starts at the first character shown; when
    // everything is committed, it never starts.
    if (i == std::max(fixed, first)) line += "\033[2m";
    line += characters[i];
  }
  return line + "\033[0m";
}

}  // namespace

void StreamOutput::event(const Event& e) {
  if (style_ == OutputStyle::json) {
    std::fprintf(out_, "%s\n", local_asr_core::LocalASRProtocol::encodeEvent(e).c_str());
  } else if (e.t == Event::Kind::partial || e.t == Event::Kind::final) {
    if (style_ == OutputStyle::lines)
      std::fprintf(out_, "%s\n", e.text.value_or("").c_str());
    else if (e.t == Event::Kind::partial)
      std::fputs(liveLine(e, columns_).c_str(), out_);
    else
      std::fprintf(out_, "\r\033[K%s\n", e.text.value_or("").c_str());
  }
  // A live line has no newline, so without the flush it could sit in the buffer.
  std::fflush(out_);
}

void StreamOutput::summary(const StreamSummary& s) {
  const std::optional<double> median = percentile(s.partialLatenciesMs, 0.5);
  const std::optional<double> p95 = percentile(s.partialLatenciesMs, 0.95);
  if (style_ == OutputStyle::json) {
    // A default-constructed JSON value is null.
    const auto orNull = [](std::optional<double> v) {
      return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
    };
    const nlohmann::ordered_json line{
        {"t", "summary"},
        {"audioSeconds", s.audioSeconds},
        {"readyMs", s.readyMs},
        {"partials", s.partials},
        {"partialLatencyMedianMs", orNull(median)},
        {"partialLatencyP95Ms", orNull(p95)},
        {"finalMs", s.finalMs},
        {"finalDelayMs", s.finalDelayMs},
        {"rtf", s.rtf},
        {"cpuSecondsPerAudioSecond", orNull(s.cpuSecondsPerAudioSecond)}};
    std::fprintf(out_, "%s\n", line.dump().c_str());
  } else {
    std::fprintf(out_, "audio             %.1f s\n", s.audioSeconds);
    std::fprintf(out_, "ready after       %lld ms\n", (long long)s.readyMs);
    // Both percentiles come from the same list, so p95 has a value whenever the median does.
    if (median)
      std::fprintf(out_, "partial latency   median %.0f ms, p95 %.0f ms (%lld partials)\n", *median,
                   *p95, (long long)s.partials);
    else
      std::fprintf(out_, "partial latency   none measured (%lld partials)\n",
                   (long long)s.partials);
    std::fprintf(out_, "final delay       %lld ms after finish\n", (long long)s.finalDelayMs);
    std::fprintf(out_, "final decode      %lld ms\n", (long long)s.finalMs);
    std::fprintf(out_, "real-time factor  %.2f\n", s.rtf);
    if (s.cpuSecondsPerAudioSecond)
      std::fprintf(out_, "helper CPU        %.2f s per second of audio\n",
                   *s.cpuSecondsPerAudioSecond);
    else
      std::fprintf(out_, "helper CPU        n/a\n");
  }
  std::fflush(out_);
}

}  // namespace qwen3_asr_tool
