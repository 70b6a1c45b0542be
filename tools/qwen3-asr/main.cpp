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
                           std::string help,
                           std::function<int(const std::vector<std::string>&)> run) {
  auto& t = table();
  t.push_back(
      {std::move(name), std::move(usage), std::move(summary), std::move(help), std::move(run)});
  std::sort(t.begin(), t.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
}

const std::vector<Command>& commands() { return table(); }

int usageError(const std::string& command, const std::string& message, const char* help) {
  std::fprintf(stderr, "qwen3-asr %s: %s\n\n%s", command.c_str(), message.c_str(), help);
  return 2;
}

}  // namespace qwen3_asr_tool

namespace {

using qwen3_asr_tool::Command;

// Writes the list of commands: each one's name and arguments, then its summary indented.
void printHelp(std::FILE* out) {
  std::fprintf(out, "usage: qwen3-asr <command> [arguments]\n\ncommands:\n");
  for (const auto& c : qwen3_asr_tool::commands())
    std::fprintf(out, "  %s %s\n      %s\n", c.name.c_str(), c.usage.c_str(), c.summary.c_str());
  std::fprintf(out,
               "\n'qwen3-asr <command> --help' or 'qwen3-asr help <command>' describes one "
               "command.\n");
}

// The command called `name`, or null.
const Command* find(const std::string& name) {
  for (const auto& c : qwen3_asr_tool::commands())
    if (c.name == name) return &c;
  return nullptr;
}

// Whether args ask for help: --help or -h before any "--" (after it they are operands).
bool asksForHelp(const std::vector<std::string>& args) {
  const auto end = std::find(args.begin(), args.end(), "--");
  return std::find_if(args.begin(), end,
                      [](const std::string& arg) { return arg == "--help" || arg == "-h"; }) != end;
}

// Reports that no command is called `name`, with the list of commands; returns 2.
int unknownCommand(const std::string& name) {
  std::fprintf(stderr, "qwen3-asr: unknown command '%s'\n\n", name.c_str());
  printHelp(stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    printHelp(stderr);
    return 2;
  }
  const std::string name = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (name == "help" || name == "--help" || name == "-h") {
    if (args.empty()) {
      printHelp(stdout);
      return 0;
    }
    const Command* c = find(args[0]);
    if (c == nullptr) return unknownCommand(args[0]);
    std::fputs(c->help.c_str(), stdout);
    return 0;
  }
  const Command* c = find(name);
  if (c == nullptr) return unknownCommand(name);
  if (asksForHelp(args)) {
    std::fputs(c->help.c_str(), stdout);
    return 0;
  }
  // Commands report their own errors; this is the last line, so that nothing that escapes
  // them ends the process without a word.
  try {
    return c->run(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qwen3-asr %s: %s\n", name.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "qwen3-asr %s: failed with an unknown error\n", name.c_str());
  }
  return 1;
}
