// A progress line for long work: one line on standard error rewritten in place, shown only
// when standard error is a terminal, so that captured standard error (pipes, files, tests)
// gets nothing from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qwen3_asr_tool {

class ProgressLine {
 public:
  ProgressLine();
  // Clears the line.
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Whether the line shows, that is, whether standard error is a terminal.
  bool shown() const { return shown_; }

  // Replaces the line with `text` now (cut to the terminal's width): for a new stage.
  void show(const std::string& text);
  // The same unless the line changed less than a tenth of a second ago: for counters that
  // change often.
  void update(const std::string& text);
  // "<label> <percent>%" of done out of total (0 < total), then `detail` when not empty;
  // throttled like update except that 100% always shows.
  void percent(const std::string& label, int64_t done, int64_t total,
               const std::string& detail = "");
  // Clears the line, leaving the cursor at its start for the output that follows.
  void clear();

 private:
  using Clock = std::chrono::steady_clock;
  bool shown_;
  bool dirty_ = false;  // something is on the line
  Clock::time_point lastShown_;
};

}  // namespace qwen3_asr_tool
