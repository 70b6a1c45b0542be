// While alive, the process's standard output goes to standard error, so that libraries'
// progress lines (the weight loader prints to standard output) do not mix with a command's
// own output. Not thread-safe; one at a time.
#pragma once

#include <unistd.h>

#include <cstdio>

namespace qwen3_asr_tool {

class StdoutToStderr {
 public:
  StdoutToStderr() : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    if (saved_ >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  ~StdoutToStderr() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
  }
  StdoutToStderr(const StdoutToStderr&) = delete;
  StdoutToStderr& operator=(const StdoutToStderr&) = delete;

 private:
  int saved_;
};

}  // namespace qwen3_asr_tool
