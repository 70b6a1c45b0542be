// TextPreprocessor: words, cleaned forms and timestamp slots of transcripts in several
// scripts, with the real Qwen3 tokenizer files; and the `qwen3-asr slots` tool.
#include "word_slots/text_preprocessor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "audio_common/qwen3_tokenizer.h"

namespace word_slots {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAreArray;

const fs::path kTokenizerDir = fs::path(TOLVAN_SOURCE_DIR) / "testdata" / "qwen3-tokenizer";

// Loads the vocabulary on the first call and returns the same instance afterwards, so the tests
// share one load. The object is never deleted and stays valid until the process ends.
const audio_common::Qwen3Tokenizer& realTokenizer() {
  static const auto* tokenizer = [] {
    auto* t = new audio_common::Qwen3Tokenizer;
    t->load(kTokenizerDir / "vocab.json");
    return t;
  }();
  return *tokenizer;
}

// Two positions per word, the slot id at each, strictly increasing.
void expectSlotInvariants(const SlottedText& slotted) {
  // A failing ASSERT returns from this helper only, and the calling test goes on. The size check
  // also holds for empty text, where zero words need zero positions.
  ASSERT_EQ(slotted.timestampPositions.size(), 2 * slotted.words.size());
  for (size_t i = 0; i < slotted.timestampPositions.size(); ++i) {
    const int64_t position = slotted.timestampPositions[i];
    // Both bounds must hold before the position is used as an index below; an ASSERT leaves the
    // helper here, where an EXPECT would go on to read outside tokenIds.
    ASSERT_GE(position, 0);
    ASSERT_LT(position, int64_t(slotted.tokenIds.size()));
    EXPECT_EQ(slotted.tokenIds[size_t(position)], TextPreprocessor::timestampTokenId);
    if (i > 0) {
      EXPECT_GT(position, slotted.timestampPositions[i - 1]);
    }
  }
}

// "Javanese", "jav" and "Mythical" begin with the codes "ja" and "my" but choose nothing, so a
// code has to match the whole string. "Lao or Thai" chooses "th": a name is also found inside a
// longer string, and Thai wins over Lao although it stands later.
TEST(TextPreprocessor, ChoosesTheWordTokenizerByLowerCasedNameOrCode) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Japanese", "ja"},
      {"JA", "ja"},
      {"ja", "ja"},
      {"Javanese", std::nullopt},
      {"Korean", "ko"},
      {"KO", "ko"},
      {"Thai", "th"},
      {"th", "th"},
      {"Lao", "lo"},
      {"lo", "lo"},
      {"Khmer", "km"},
      {"km", "km"},
      {"Burmese", "my"},
      {"Myanmar", "my"},
      {"my", "my"},
      {"Tibetan", "bo"},
      {"bo", "bo"},
      {"Chinese", std::nullopt},
      {"zh", std::nullopt},
      {"English", std::nullopt},
      {"", std::nullopt},
      {"jav", std::nullopt},
      {"Mythical", std::nullopt},
      {"Lao or Thai", "th"}};
  for (const auto& [language, locale] : cases) {
    SCOPED_TRACE(language);
    const auto chosen = TextPreprocessor::wordTokenizerLocale(language);
    // The result is rebuilt as an optional string so that both sides have one type and compare by
    // content, with an absent locale staying nullopt.
    EXPECT_EQ(chosen ? std::optional<std::string>(*chosen) : std::nullopt, locale);
  }
}

// One input and what is expected of it. words and cleaned run in parallel, entry i of each
// describing the same word, and positions holds two indices into the token ids for each of those
// words, so it is twice as long.
struct SlotCase {
  const char* story;
  std::string language, text;
  std::vector<std::string> words, cleaned;
  std::vector<int64_t> positions;
};

// Positions follow from the token counts of the cleaned words: a word of n tokens
// starting at index s has its slots at s+n and s+n+1.
const std::vector<SlotCase> kSlotCases = {
    {"punctuation written onto a word stays on its surface",
     "English",
     "Hello world.!",
     {"Hello", "world.!"},
     {"Hello", "world"},
     {1, 2, 4, 5}},
    {"a punctuation-only piece joins the word before it",
     "English",
     "Hello -- world",
     {"Hello--", "world"},
     {"Hello", "world"},
     {1, 2, 4, 5}},
    {"a punctuation-only first piece is dropped",
     "English",
     "... Hello",
     {"Hello"},
     {"Hello"},
     {1, 2}},
    {"an apostrophe survives cleaning",
     "English",
     "don't stop",
     {"don't", "stop"},
     {"don't", "stop"},
     {2, 3, 5, 6}},
    {"Chinese: one word per ideograph, the comma on the ideograph before it, Latin letters "
     "between ideographs a word of their own",
     "Chinese",
     "你好，世界abc中文。",
     {"你", "好，", "世", "界", "abc", "中", "文。"},
     {"你", "好", "世", "界", "abc", "中", "文"},
     {1, 2, 4, 5, 7, 8, 10, 11, 13, 14, 16, 17, 19, 20}},
    {"Chinese: an opening bracket is the prefix of the first ideograph; a piece of "
     "punctuation joins the word before it",
     "zh",
     "「你好」 ！ 中",
     {"「你", "好」！", "中"},
     {"你", "好", "中"},
     {1, 2, 4, 5, 7, 8}},
    {"an ideograph with a variation selector is one word",
     "zh",
     "葛\U000E0100城",
     {"葛\U000E0100", "城"},
     {"葛\U000E0100", "城"},
     {5, 6, 8, 9}},
    {"JA in capitals uses the dictionary",
     "JA",
     "今日は良い天気です。",
     {"今日", "は", "良い", "天気", "です。"},
     {"今日", "は", "良い", "天気", "です"},
     {1, 2, 4, 5, 7, 8, 11, 12, 14, 15}},
    {"Javanese is not Japanese: one word per ideograph, kana runs between them",
     "Javanese",
     "今日は良い天気です。",
     {"今", "日", "は", "良", "い", "天", "気", "です。"},
     {"今", "日", "は", "良", "い", "天", "気", "です"},
     {1, 2, 4, 5, 7, 8, 10, 11, 13, 14, 16, 17, 19, 20, 22, 23}},
    {"Japanese: numbers are words; closing punctuation joins the word before it",
     "Japanese",
     "2024年に東京へ行きます。",
     {"2024", "年", "に", "東京", "へ", "行き", "ます。"},
     {"2024", "年", "に", "東京", "へ", "行き", "ます"},
     {4, 5, 7, 8, 10, 11, 14, 15, 17, 18, 20, 21, 23, 24}},
    {"Japanese: punctuation joins the word before it up to the next word or space; a word "
     "segment without word characters is skipped",
     "ja",
     "東京、大阪!? ___ 京都",
     {"東京、", "大阪!?", "京都"},
     {"東京", "大阪", "京都"},
     {2, 3, 5, 6, 8, 9}},
    {"Thai: dictionary words without spaces between them",
     "Thai",
     "สวัสดีครับ! ผมชื่อสมชาย",
     {"สวัสดี", "ครับ!", "ผม", "ชื่อ", "สมชาย"},
     {"สวัสดี", "ครับ", "ผม", "ชื่อ", "สมชาย"},
     {4, 5, 7, 8, 10, 11, 13, 14, 17, 18}},
    {"Korean: words between spaces, punctuation kept on them",
     "ko",
     "안녕하세요, 세계!",
     {"안녕하세요,", "세계!"},
     {"안녕하세요", "세계"},
     {3, 4, 7, 8}},
    {"bytes that are not UTF-8 are read as U+FFFD",
     "English",
     "caf\xff ok",
     {"caf\uFFFD", "ok"},
     {"caf", "ok"},
     {1, 2, 4, 5}},
    {"empty text", "English", "", {}, {}, {}},
    {"empty text, word tokenizer", "th", "", {}, {}, {}},
    {"text without word characters", "English", " ... !? ", {}, {}, {}},
};

// Runs each case through segmentWords alone and then through prepareForAlignment. A fault in
// cutting or cleaning shows in the first half, while one in the token layout shows only in the
// second.
TEST(TextPreprocessor, SegmentsCleansAndSlotsEachCase) {
  for (const SlotCase& c : kSlotCases) {
    SCOPED_TRACE(c.story);
    std::vector<std::string> surfaces, cleaned;
    for (const WordPair& pair : TextPreprocessor::segmentWords(c.text, c.language)) {
      surfaces.push_back(pair.surface);
      cleaned.push_back(pair.cleaned);
    }
    EXPECT_THAT(surfaces, ElementsAreArray(c.words));
    EXPECT_THAT(cleaned, ElementsAreArray(c.cleaned));

    const SlottedText slotted =
        TextPreprocessor::prepareForAlignment(c.text, realTokenizer(), c.language);
    // The slotted text carries the surfaces, punctuation included, although its positions are
    // counted from the tokens of the cleaned forms.
    EXPECT_THAT(slotted.words, ElementsAreArray(c.words));
    // For "don't stop", the first word has two tokens at 0 and 1, so its slots are 2 and 3; "stop"
    // is one token at 4, with slots 5 and 6.
    EXPECT_THAT(slotted.timestampPositions, ElementsAreArray(c.positions));
    expectSlotInvariants(slotted);
  }
}

// Pins the complete result, ids included. "world.!" contributes the single id 14615, since only
// its cleaned form "world" is encoded, yet it keeps its punctuation in words.
TEST(TextPreprocessor, LaysOutEachWordsTokensThenTwoSlots) {
  const int64_t slot = TextPreprocessor::timestampTokenId;
  const SlottedText slotted =
      TextPreprocessor::prepareForAlignment("Hello world.!", realTokenizer(), "en");
  EXPECT_EQ(
      slotted,
      (SlottedText{{9707, slot, slot, 14615, slot, slot}, {1, 2, 4, 5}, {"Hello", "world.!"}}));
}

// Gives no tokens for "um" and one token, the text's length, for anything else.
class NoTokensForUm : public audio_common::TokenizerProtocol {
 public:
  std::string decode(std::span<const int64_t>) const override { return ""; }
  std::vector<int64_t> encode(std::string_view text) const override {
    // The comparison is exact, so the tests that write "um," or "um..." reach this branch only
    // because the cleaned form is what gets encoded.
    if (text == "um") return {};
    return {int64_t(text.size())};
  }
};

// The opening "um," has no tokens and no word before it, so it disappears. The later "um..." is
// appended to "Hello" with its punctuation and without a space, giving "Helloum...", and gets no
// slots of its own. "Hello" and "world" are both five bytes long, hence the two ids of 5.
TEST(TextPreprocessor, WordWithoutTokensJoinsThePreviousWordOrIsDropped) {
  const int64_t slot = TextPreprocessor::timestampTokenId;
  const SlottedText slotted =
      TextPreprocessor::prepareForAlignment("um, Hello um... world", NoTokensForUm(), "English");
  EXPECT_EQ(slotted,
            (SlottedText{{5, slot, slot, 5, slot, slot}, {1, 2, 4, 5}, {"Helloum...", "world"}}));
  expectSlotInvariants(slotted);
}

// Returns the bytes unchanged; a file that can't be opened gives an empty string, not an error.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the built command-line tool as a separate process. SetUp finds the tool and makes a scratch
// directory, run() leaves its output there and in out_ and err_, and TearDown deletes the
// directory. Each run() replaces the output of the one before, so a test must check it before
// running again.
class SlotsCommand : public testing::Test {
 protected:
  void SetUp() override {
    tool_ = fs::path(TOLVAN_BIN_DIR) / "qwen3-asr";
    // The skip returns from SetUp at once, so dir_ stays empty and no directory is made.
    if (!fs::exists(tool_)) GTEST_SKIP() << "build the qwen3-asr target to run this test";
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("tolvan_slots_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // dir_ is empty when SetUp skipped the test, and then there is nothing to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs `qwen3-asr slots` with `arguments` (shell words); returns the exit code and
  // keeps standard output and error in out_ and err_.
  int run(const std::string& arguments) {
    // The line goes through the shell, which splits and unquotes it. Nothing is escaped here, so
    // callers put their own quotes around paths and around text with spaces or "!".
    const std::string command = tool_.string() + " slots " + arguments + " >" +
                                (dir_ / "out").string() + " 2>" + (dir_ / "err").string();
    // std::system waits for the command to end, so both output files are complete when they are
    // read.
    const int status = std::system(command.c_str());
    out_ = readAll(dir_ / "out");
    err_ = readAll(dir_ / "err");
    // The status is in wait format and must be decoded before it can be compared with an exit
    // code. An end other than a normal exit becomes -1, a value no test here expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path tool_, dir_;
  std::string out_, err_;
};

// Plain output has one line per word: surface, token ids and slot positions, separated by tabs.
TEST_F(SlotsCommand, PrintsOneLinePerWordOrOneJsonObject) {
  const std::string model = "--model-dir '" + kTokenizerDir.string() + "' --language English ";
  ASSERT_EQ(run(model + "'Hello world.!'"), 0) << err_;
  EXPECT_EQ(out_, "Hello\t9707\t1 2\nworld.!\t14615\t4 5\n");

  // Two text arguments give the same words and ids as the single argument "Hello world.!" above,
  // so the tool treats them as one text with a break between them.
  ASSERT_EQ(run(model + "--json Hello 'world.!'"), 0) << err_;
  EXPECT_EQ(out_,
            "{\"words\":[\"Hello\",\"world.!\"],\"tokenIds\":[9707,151705,151705,14615,151705,"
            "151705],\"timestampPositions\":[1,2,4,5]}\n");

  // An empty argument still counts as text: the tool succeeds with empty arrays, whereas leaving
  // the text out is a usage error.
  ASSERT_EQ(run(model + "--json ''"), 0) << err_;
  EXPECT_EQ(out_, "{\"words\":[],\"tokenIds\":[],\"timestampPositions\":[]}\n");
}

// Each command line has one mistake and must end with exit code 2. The message is looked for
// anywhere in standard error, so other text may surround it. The misspelt "--jsn" must be reported
// as an option and not taken as text.
TEST_F(SlotsCommand, UsageErrorsSayWhatIsMissing) {
  const std::string dir = "--model-dir '" + kTokenizerDir.string() + "' ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir + "Hello", "--language is required"},
      {"--language en Hello", "--model-dir is required"},
      {dir + "--language en", "give the text to segment"},
      {dir + "--language en --jsn Hello", "unknown option '--jsn'"}};
  for (const auto& [arguments, said] : cases) {
    SCOPED_TRACE(arguments);
    EXPECT_EQ(run(arguments), 2);
    EXPECT_NE(err_.find(said), std::string::npos) << err_;
  }
}

// The command line is well formed, so the failure is exit code 1, not the 2 of a usage error. The
// directory can't exist, because SetUp has only just made its parent.
TEST_F(SlotsCommand, AMissingTokenizerIsAnErrorNamingTheFile) {
  EXPECT_EQ(run("--model-dir '" + (dir_ / "nowhere").string() + "' --language en Hello"), 1);
  EXPECT_NE(err_.find("vocab.json"), std::string::npos) << err_;
}

}  // namespace
}  // namespace word_slots
