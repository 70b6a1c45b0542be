#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace qwen3_asr_tool {
namespace {

// Characters that fit on a line of the terminal on standard error, leaving the last column
// free so that a full line does not wrap.
size_t lineWidth() {
  winsize size{};
  return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col - 1 : 79;
}

constexpr auto kMinimumInterval = std::chrono::milliseconds(100);

}  // namespace

ProgressLine::ProgressLine() : shown_(::isatty(STDERR_FILENO) != 0) {}

ProgressLine::~ProgressLine() { clear(); }

void ProgressLine::show(const std::string& text) {
  if (!shown_) return;
  // "\r" returns to the line's start, "\033[K" erases what a longer text left there.
  std::fprintf(stderr, "\r\033[K%s", text.substr(0, lineWidth()).c_str());
  std::fflush(stderr);
  dirty_ = true;
  lastShown_ = Clock::now();
}

void ProgressLine::update(const std::string& text) {
  if (shown_ && Clock::now() - lastShown_ >= kMinimumInterval) show(text);
}

void ProgressLine::percent(const std::string& label, int64_t done, int64_t total,
                           const std::string& detail) {
  const std::string text =
      label + " " + std::to_string(100 * done / total) + "%" + (detail.empty() ? "" : " " + detail);
  if (done >= total)
    show(text);
  else
    update(text);
}

void ProgressLine::clear() {
  if (!dirty_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  dirty_ = false;
}

}  // namespace qwen3_asr_tool
