// Runs a shell command line for tests of the tool's commands.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <utility>

namespace qwen3_asr::shell_run {

// The exit code (-1 when a signal ended it) and the standard output of `line`, run by
// the shell.
inline std::pair<int, std::string> run(const std::string& line) {
  FILE* pipe = ::popen(line.c_str(), "r");
  std::string out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace qwen3_asr::shell_run
