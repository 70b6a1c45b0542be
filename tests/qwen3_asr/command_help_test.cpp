// The qwen3-asr tool's help: every command that `qwen3-asr help` lists answers --help, -h
// and `help <command>` with its usage, options and an example.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "qwen3_asr/qwen3_asr_model.h"
#include "shell_run.h"

namespace qwen3_asr {
namespace {

namespace fs = std::filesystem;

class CommandHelp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(tool_)) GTEST_SKIP() << "build the qwen3-asr target to run this test";
  }

  // The exit code and standard output of the tool with `arguments`; standard error is
  // dropped.
  std::pair<int, std::string> run(const std::string& arguments) const {
    return shell_run::run(tool_.string() + " " + arguments + " 2>/dev/null");
  }

  // The commands `qwen3-asr help` lists: the first word of each line indented by two.
  std::vector<std::string> listedCommands() const {
    const auto [code, out] = run("help");
    EXPECT_EQ(code, 0);
    std::vector<std::string> names;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("  ") && line[2] != ' ')
        names.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    return names;
  }

  const fs::path tool_ = fs::path(TOLVAN_BIN_DIR) / "qwen3-asr";
};

TEST_F(CommandHelp, EveryListedCommandDescribesItselfWithAnExample) {
  const std::vector<std::string> names = listedCommands();
  ASSERT_GE(names.size(), 8u);
  const std::string realId = "--model-id " + std::string(Qwen3ASRModel::defaultModelId);
  for (const std::string& name : names) {
    for (const std::string& ask :
         {name + " --help", name + " -h", "help " + name, name + " --model-dir somewhere --help"}) {
      SCOPED_TRACE(ask);
      const auto [code, help] = run(ask);
      EXPECT_EQ(code, 0);
      EXPECT_TRUE(help.starts_with("usage: qwen3-asr " + name + " ")) << help;
      const size_t example = help.find("\nexample");
      ASSERT_NE(example, std::string::npos) << help;
      EXPECT_NE(help.find("qwen3-asr " + name + " ", example), std::string::npos) << help;
      // Examples that load a published model name it by its real identifier.
      if (help.find("--model-id", example) != std::string::npos) {
        EXPECT_NE(help.find(realId, example), std::string::npos) << help;
      }
    }
  }
}

TEST_F(CommandHelp, HelpAfterADoubleDashIsAnOperandAndUnknownCommandsAreUsageErrors) {
  const std::string tokenizer =
      (fs::path(TOLVAN_SOURCE_DIR) / "testdata" / "qwen3-tokenizer").string();
  const auto [code, out] = run("tokenize --model-dir " + tokenizer + " -- --help");
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(out.size() > 1 && out.find_first_not_of("0123456789 \n") == std::string::npos)
      << "not token ids: " << out;
  EXPECT_EQ(run("help no-such-command").first, 2);
  EXPECT_EQ(run("no-such-command --help").first, 2);
}

}  // namespace
}  // namespace qwen3_asr
