// qwen3-asr: the command-line tool for people. `qwen3-asr help` lists the subcommands.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "command.h"

namespace qwen3_asr_tool {
namespace {
std::vector<Command>& table() {
  static std::vector<Command> t;
  return t;
}
}  // namespace

Registration::Registration(std::string name, std::string usage, std::string summary,
                           std::function<int(const std::vector<std::string>&)> run) {
  auto& t = table();
  t.push_back({std::move(name), std::move(usage), std::move(summary), std::move(run)});
  std::sort(t.begin(), t.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
}

const std::vector<Command>& commands() { return table(); }

int usageError(const std::string& command, const std::string& message, const char* help) {
  std::fprintf(stderr, "qwen3-asr %s: %s\n\n%s", command.c_str(), message.c_str(), help);
  return 2;
}

}  // namespace qwen3_asr_tool

static void printHelp(std::FILE* out) {
  std::fprintf(out, "usage: qwen3-asr <command> [arguments]\n\ncommands:\n");
  for (const auto& c : qwen3_asr_tool::commands())
    std::fprintf(out, "  %s %s\n      %s\n", c.name.c_str(), c.usage.c_str(), c.summary.c_str());
  std::fprintf(out, "\n'qwen3-asr <command> --help' describes one command.\n");
}

int main(int argc, char** argv) {
  if (argc < 2) {
    printHelp(stderr);
    return 2;
  }
  const std::string name = argv[1];
  if (name == "help" || name == "--help" || name == "-h") {
    printHelp(stdout);
    return 0;
  }
  for (const auto& c : qwen3_asr_tool::commands()) {
    if (c.name == name) return c.run(std::vector<std::string>(argv + 2, argv + argc));
  }
  std::fprintf(stderr, "qwen3-asr: unknown command '%s'\n\n", name.c_str());
  printHelp(stderr);
  return 2;
}
