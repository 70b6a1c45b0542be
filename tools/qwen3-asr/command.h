// Subcommands of the qwen3-asr tool. Each subcommand lives in its own file and
// registers itself with a file-scope `Registration` object, so adding one needs no
// edit anywhere else:
//
//   static int runFeatures(const std::vector<std::string>& args);
//   static const qwen3_asr_tool::Registration reg{
//       "features", "IN.wav OUT.npy", "write the log-mel features of a WAV file", kHelp,
//       runFeatures};
//
// `help` is the whole text of `qwen3-asr <command> --help`: a "usage:" line, what the
// command does, its options and an "example:" section. The tool prints it for --help or
// -h before any "--" argument, so `run` never sees those. `run` receives the arguments
// after the subcommand name and returns the process exit code (0 success, 1 failure,
// 2 usage error); it prints its own errors to stderr.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qwen3_asr_tool {

struct Command {
  std::string name;     // e.g. "features"
  std::string usage;    // arguments, e.g. "IN.wav OUT.npy"
  std::string summary;  // one line for the tool's help
  std::string help;     // the command's --help text
  std::function<int(const std::vector<std::string>&)> run;
};

// Adds a subcommand to the tool's table at static-initialisation time.
struct Registration {
  Registration(std::string name, std::string usage, std::string summary, std::string help,
               std::function<int(const std::vector<std::string>&)> run);
};

// All registered subcommands, sorted by name.
const std::vector<Command>& commands();

// Prints "qwen3-asr <command>: <message>", a blank line and the command's help to standard
// error; returns 2, the exit code of a usage error.
int usageError(const std::string& command, const std::string& message, const char* help);

}  // namespace qwen3_asr_tool
