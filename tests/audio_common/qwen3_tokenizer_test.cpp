// Qwen3Tokenizer with the real Qwen3 files and with small hand-written files.
#include "audio_common/qwen3_tokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <system_error>

#include "audio_common/errors.h"
#include "tokenizer_test_files.h"

namespace audio_common {
namespace {

using testing::loadFrom;
using testing::realTokenizer;
using testing::realTokenizerDir;
using testing::ScratchDir;
using Ids = std::vector<int64_t>;
using ::testing::HasSubstr;

TEST(Qwen3TokenizerRealFiles, KnownTokenIds) {
  const struct {
    const char* token;
    int64_t id;
  } cases[] = {
      {"system", 8948},           {"user", 872},
      {"assistant", 77091},       {"\xC4\x8A", 198},  // the byte-mapped newline
      {"<|endoftext|>", 151643},  {"<|im_start|>", 151644},
      {"<|im_end|>", 151645},     {"<|audio_start|>", 151669},
      {"<|audio_end|>", 151670},  {"<|audio_pad|>", 151676},
      {"<asr_text>", 151704},     {"</think>", 151668},
  };
  const Qwen3Tokenizer& t = realTokenizer();
  for (const auto& c : cases) {
    EXPECT_EQ(t.getTokenId(c.token), c.id) << c.token;
    EXPECT_EQ(t.getToken(c.id), c.token) << c.id;
  }
  EXPECT_EQ(t.getTokenId("no such token"), std::nullopt);
  EXPECT_EQ(t.getToken(151705), std::nullopt);
  EXPECT_EQ(t.eosTokenId, 151643);
  EXPECT_EQ(t.padTokenId, 151643);
  EXPECT_EQ(t.bosTokenId, 151644);
}

TEST(Qwen3TokenizerRealFiles, Encode) {
  const struct {
    const char* text;
    Ids ids;
  } cases[] = {
      {"system", {8948}},
      {"user", {872}},
      {"\n", {198}},
      {"language English", {11528, 6364}},
      // Derived by hand from merges.txt: "Ġ T" (rank 95), "o l" (82), "a n" (21),
      // "v an" (15394), "ĠT ol" (58247) leave "ĠTol" (58502) and "van" (15649).
      {" Tolvan", {58502, 15649}},
      // Merges whose lines begin with "#": "# #" (line 310) gives "##" (565).
      {"##", {565}},
      // Bytes that are not UTF-8 are encoded as bytes: "a", "ÿ" (0xFF), "b".
      {"a\xFF" "b", {64, 187, 65}},
      // Special tokens written in the text are split like any text.
      {"<|im_start|>", {27, 91, 318, 4906, 91, 29}},
  };
  for (const auto& c : cases) EXPECT_EQ(realTokenizer().encode(c.text), c.ids) << c.text;
}

TEST(Qwen3TokenizerRealFiles, EncodesMixedTextAndDecodesItBack) {
  const char* texts[] = {
      "Hello, world! 你好，世界。 Ça va très bien, naïve café 😀👍🏽 done",
      "two  spaces,   three, and\ttab\nnew line\r\nand CR LF",
      "#include <stdio.h> ## heading",
      "中文没有空格的长句子也要正确处理，包括标点符号和数字123。",
      "<asr_text>",
      "a",
  };
  for (const char* text : texts) {
    const Ids ids = realTokenizer().encode(text);
    EXPECT_FALSE(ids.empty()) << text;
    EXPECT_EQ(realTokenizer().decode(ids), text);
  }
}

TEST(Qwen3TokenizerRealFiles, MixedTextIds) {
  // Accents, two spaces, Chinese, emoji with a skin tone, a tab. The ids come from a
  // separate plain implementation of the merge loop over the same files.
  EXPECT_EQ(realTokenizer().encode("\xC3\x87" "a va  tr\xC3\xA8s bien, \xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C! "
                                   "\xF0\x9F\x98\x80\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\tna\xC3\xAFve"),
            (Ids{45913, 64, 11164, 220, 24901, 14370, 11, 220, 108386, 99489, 0, 90316, 144349, 145375, 197,
                 3376, 37572, 586}));
  // Each space begins the next piece; of two spaces the first stands alone (220).
  EXPECT_EQ(realTokenizer().encode("a  b"), (Ids{64, 220, 293}));
  EXPECT_EQ(realTokenizer().encode(" a"), (Ids{264}));  // "Ġa"
  EXPECT_EQ(realTokenizer().encode(""), Ids{});
}

TEST(Qwen3TokenizerRealFiles, DecodeSkipsSpecialTokensAndKeepsAngleTokens) {
  const Qwen3Tokenizer& t = realTokenizer();
  const struct {
    Ids ids;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{151644, 8948, 151645}, "system"},       // <|im_start|> and <|im_end|> add nothing
      {{151643}, ""},                           // <|endoftext|>
      {{151704, 872}, "<asr_text>user"},        // <asr_text> is copied verbatim
      {{999999999, -5, 872}, "user"},           // unknown ids add nothing
      {{220, 872, 220, 198}, "user \n"},        // outer spaces trimmed, not the newline
      {{198, 872}, "\nuser"},
      {{220, 198, 220}, "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(t.decode(c.ids), c.text);
}

TEST(Qwen3TokenizerRealFiles, DebugTokenMappings) {
  std::ostringstream out;
  realTokenizer().debugTokenMappings(out);
  const std::string text = out.str();
  EXPECT_TRUE(text.starts_with("Token ID mappings:\n  '<|im_start|>' -> 151644\n")) << text;
  EXPECT_NE(text.find("  'system' -> 8948\n"), std::string::npos);
  EXPECT_NE(text.find("  '\n' -> NOT FOUND\n"), std::string::npos);  // the raw newline
  EXPECT_NE(text.find("  '\xC4\x8A' -> 198\n"), std::string::npos);
  EXPECT_NE(text.find("  'language' -> 11528\n"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 19 + 1);
}

TEST(Qwen3TokenizerRealFiles, LoadLines) {
  ::testing::internal::CaptureStderr();
  Qwen3Tokenizer t;
  t.load(realTokenizerDir() / "vocab.json");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Loaded 30 added tokens from tokenizer_config.json\n"
            "Loaded tokenizer with 151673 tokens, 151387 merges\n");
}

// Byte-mapped one-character tokens used by the small vocabularies below.
constexpr const char* kSmallVocab = R"({"a":0,"b":1,"c":2,"ab":3,"abc":4,"Ġ":5,"Ġa":6,"Ċ":7,"\r\n":8,"é":9})";

TEST(Qwen3Tokenizer, WithoutMergesLooksUpWholeCharacters) {
  ScratchDir dir;
  const auto t = loadFrom(dir, kSmallVocab, "");
  const struct {
    const char* text;
    Ids ids;
  } cases[] = {
      {"abc", {0, 1, 2}},
      {"a x\r\nb", {0, 8, 1}},  // " " and "x" have no id; CR LF is one character
      {"\xC3\xA9", {9}},        // é, not its two bytes
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(t->encode(c.text), c.ids) << c.text;
}

TEST(Qwen3Tokenizer, MergesFileRules) {
  ScratchDir dir;
  // Line 0 header, line 1 blank, so "a b" has rank 2; a line of three parts and one of
  // two parts around two spaces are skipped, so "ab c" and "b c" never merge.
  const auto t = loadFrom(dir, kSmallVocab, "#version: 0.2\n\na b\nab c d\nb  c\n");
  EXPECT_EQ(t->encode("abc"), (Ids{3, 2}));
  EXPECT_EQ(t->encode("ab ab"), (Ids{3, 5, 3}));  // "ab", then " ab" as "Ġ" "ab"

  ScratchDir lower;  // a lower rank wins: "b c" (line 0, no header) before "a b" (line 1)
  const auto u = loadFrom(lower, R"({"a":0,"b":1,"c":2,"ab":3,"bc":4})", "b c\na b\n");
  EXPECT_EQ(u->encode("abc"), (Ids{0, 4}));

  ScratchDir crlf;  // CR LF leaves an empty line between: "a b" is line 2, "ab c" line 4
  const auto v = loadFrom(crlf, kSmallVocab, "#version\r\na b\r\nab c\r\n");
  EXPECT_EQ(v->encode("abc"), (Ids{4}));
}

TEST(Qwen3Tokenizer, RepeatedMergeKeepsLaterRank) {
  ScratchDir dir;
  // "b c" repeated on line 2 ranks after "a b" (line 1), so "ab" forms first.
  const auto t = loadFrom(dir, R"({"a":0,"b":1,"c":2,"ab":3,"bc":4})", "b c\na b\nb c\n");
  EXPECT_EQ(t->encode("abc"), (Ids{3, 2}));
}

TEST(Qwen3Tokenizer, AddedTokenKeys) {
  ScratchDir dir;
  const auto t = loadFrom(dir, kSmallVocab, "a b\n", R"({"added_tokens_decoder": {
      "+12": {"content": "<plus>"},
      "-3": {"content": "<minus>"},
      "12a": {"content": "<trailing letter>"},
      "": {"content": "<empty key>"},
      "+-4": {"content": "<two signs>"},
      "99999999999999999999": {"content": "<out of range>"},
      "13": {},
      "14": {"content": 14},
      "1": {"content": "<overwrites b>"}}})");
  EXPECT_EQ(t->getTokenId("<plus>"), 12);
  EXPECT_EQ(t->getTokenId("<minus>"), -3);
  for (const char* ignored : {"<trailing letter>", "<empty key>", "<two signs>", "<out of range>"})
    EXPECT_EQ(t->getTokenId(ignored), std::nullopt) << ignored;
  EXPECT_EQ(t->getToken(13), std::nullopt);
  EXPECT_EQ(t->getToken(14), std::nullopt);
  EXPECT_EQ(t->getToken(1), "<overwrites b>");
  EXPECT_EQ(t->decode(Ids{12, 0, 1}), "<plus>a<overwrites b>");
}

TEST(Qwen3Tokenizer, ConfigOfUnexpectedShapeIsIgnored) {
  const char* configs[] = {
      "[1, 2]",
      R"({"other": 1})",
      R"({"added_tokens_decoder": [1]})",
      R"({"added_tokens_decoder": {"12": {"content": "<x>"}, "13": "not an object"}})",
  };
  for (const char* config : configs) {
    ScratchDir dir;
    const auto t = loadFrom(dir, kSmallVocab, "a b\n", config);
    EXPECT_EQ(t->getToken(12), std::nullopt) << config;
  }
}

// `text` with every "{dir}" replaced by the path of `dir`.
std::string inDir(std::string text, const ScratchDir& dir) {
  for (size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at))
    text.replace(at, 5, dir.path().string());
  return text;
}

// A missing or empty merges.txt used to load without a word, leaving every text encoded
// one token per character; malformed added tokens vanished just as quietly.
TEST(Qwen3Tokenizer, LoadWarnsAboutWhatItPassesOver) {
  const char* kGoodConfig = R"({"added_tokens_decoder": {"12": {"content": "<x>"}}})";
  const struct {
    const char* name;
    const char* merges;  // nullptr: no merges.txt
    const char* config;
    std::string warning;  // "": none
  } cases[] = {
      {"complete", "a b\n", kGoodConfig, ""},
      {"no merges", nullptr, kGoodConfig, "warning: there is no merges.txt beside '{dir}/vocab.json'; "
       "text is encoded one token per character, not as the model expects\n"},
      {"empty merges", "", kGoodConfig, "warning: '{dir}/merges.txt' holds no merge rules; text is "
       "encoded one token per character, not as the model expects\n"},
      {"header only", "#version: 0.2\n", kGoodConfig, "warning: '{dir}/merges.txt' holds no merge rules"},
      {"malformed entries", "a b\n",
       R"({"added_tokens_decoder": {"12": {"content": "<x>"}, "12a": {"content": "<y>"}, "13": {}}})",
       "warning: '{dir}/tokenizer_config.json': skipped 2 malformed \"added_tokens_decoder\" entries "
       "(keys \"12a\", \"13\"); each needs a decimal id as its key and a string \"content\"\n"
       "Loaded 1 added tokens from tokenizer_config.json\n"},
      {"many malformed entries", "a b\n",
       R"({"added_tokens_decoder": {"a": {}, "b": {}, "c": {}, "d": {}, "e\n": {}, "f": {}, "g": {}}})",
       "skipped 7 malformed \"added_tokens_decoder\" entries (keys \"a\", \"b\", \"c\", \"d\", "
       "\"e\\n\" and 2 more)"},
      {"no decoder object", "a b\n", R"({"added_tokens_decoder": [1]})",
       "warning: '{dir}/tokenizer_config.json' has no \"added_tokens_decoder\" object of objects; "
       "no added tokens were loaded from it\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.write("vocab.json", kSmallVocab);
    if (c.merges) dir.write("merges.txt", c.merges);
    dir.write("tokenizer_config.json", c.config);
    Qwen3Tokenizer t;
    ::testing::internal::CaptureStderr();
    t.load(dir.path() / "vocab.json");
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (c.warning.empty()) {
      EXPECT_THAT(log, ::testing::Not(HasSubstr("warning"))) << log;
    } else {
      EXPECT_THAT(log, HasSubstr(inDir(c.warning, dir)));
    }
    EXPECT_THAT(log, HasSubstr("Loaded tokenizer with "));  // the warnings do not stop loading
  }
}

TEST(Qwen3Tokenizer, DecodeRepairsIncompleteUtf8) {
  ScratchDir dir;
  // "ð" "Ł" "ĺ" are the byte-mapped F0 9F 98: the first three bytes of a four-byte emoji.
  const auto t = loadFrom(dir, R"({"ðŁĺ":0,"a":1,"Ġ":2})", "");
  EXPECT_EQ(t->decode(Ids{1, 0, 1}), "a\xEF\xBF\xBD" "a");
  EXPECT_EQ(t->decode(Ids{0}), "\xEF\xBF\xBD");
}

TEST(Qwen3Tokenizer, SecondLoadMergesIntoFirst) {
  ScratchDir first, second;
  const auto t = loadFrom(first, R"({"a":0,"b":1})", "");
  second.write("vocab.json", R"({"c":2,"b":5})");
  second.write("tokenizer_config.json", testing::kConfigWithoutAddedTokens);
  t->load(second.path() / "vocab.json");
  EXPECT_EQ(t->getTokenId("a"), 0);
  EXPECT_EQ(t->getTokenId("b"), 5);
  EXPECT_EQ(t->getTokenId("c"), 2);
}

// what() of the error that loading the vocab.json in `dir` throws, or "no error".
std::string loadError(const ScratchDir& dir) {
  Qwen3Tokenizer t;
  try {
    t.load(dir.path() / "vocab.json");
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(Qwen3Tokenizer, LoadErrors) {
  const struct {
    const char* name;
    const char* vocab;  // nullptr: no vocab.json
    const char* merges;
    const char* expected;  // part of what()
    const char* config = testing::kConfigWithoutAddedTokens;  // nullptr: none
  } cases[] = {
      {"missing vocab", nullptr, "", "vocab.json': No such file or directory"},
      {"not JSON", "{\"a\": 1,", "", "vocab.json' is not valid JSON: "},
      {"array", "[1, 2]", "", "Invalid tokenizer format: Expected {token: id} dictionary"},
      {"string id", R"({"a": 1, "b": "2"})", "", "Invalid tokenizer format: Expected {token: id} dictionary"},
      {"float id", R"({"a": 1.5})", "", "Invalid tokenizer format"},
      {"id beyond int64", R"({"a": 9223372036854775808})", "", "Invalid tokenizer format"},
      {"nested value", R"({"a": {"b": 1}})", "", "Invalid tokenizer format"},
      {"shape error then syntax error", R"({"a": "x", )", "", "is not valid JSON"},
      {"merges not UTF-8", R"({"a": 1})", "a b\n\xFF\xFE\n", "merges.txt' is not valid UTF-8 text"},
      {"config not JSON", R"({"a": 1})", "", "tokenizer_config.json' is not valid JSON: ", "{"},
      // A missing config once loaded without a word, leaving the prompt's special tokens
      // to whatever the vocabulary held.
      {"missing config", R"({"a": 1})", "a b\n",
       "tokenizer_config.json' is missing; it belongs beside vocab.json (the prompt's special "
       "tokens come from it): copy it from the model's original files",
       nullptr},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    if (c.vocab) dir.write("vocab.json", c.vocab);
    if (*c.merges) dir.write("merges.txt", c.merges);
    if (c.config) dir.write("tokenizer_config.json", c.config);
    EXPECT_THAT(loadError(dir), HasSubstr(c.expected)) << c.name;
  }
}

TEST(Qwen3Tokenizer, ErrorTypes) {
  ScratchDir dir;
  Qwen3Tokenizer t;
  EXPECT_THROW(t.load(dir.path() / "vocab.json"), std::system_error);
  dir.write("vocab.json", "[]");
  EXPECT_THROW(t.load(dir.path() / "vocab.json"), TokenizerError);
  dir.write("vocab.json", "nul");
  EXPECT_THROW(t.load(dir.path() / "vocab.json"), JsonError);
  EXPECT_EQ(t.getToken(0), std::nullopt);
}

TEST(Qwen3Tokenizer, MergesErrorComesAfterVocabularyIsStored) {
  ScratchDir dir;
  dir.write("vocab.json", R"({"a": 1})");
  dir.write("tokenizer_config.json", testing::kConfigWithoutAddedTokens);
  dir.write("merges.txt", "\xC3");
  Qwen3Tokenizer t;
  EXPECT_THROW(t.load(dir.path() / "vocab.json"), Error);
  EXPECT_EQ(t.getTokenId("a"), 1);
}

TEST(Qwen3Tokenizer, HostileVocabulariesFailCleanly) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deepInValue = "{\"a\":" + deep + "}";
  const std::string deepUnclosed = "{\"a\":" + std::string(1000000, '[');
  for (const std::string* vocab : {&deep, &deepInValue, &deepUnclosed}) {
    ScratchDir dir;
    dir.write("vocab.json", *vocab);
    EXPECT_THAT(loadError(dir), HasSubstr("nests deeper than 64 levels"));
  }

  ScratchDir huge;  // a sparse 1 GiB file: refused before reading
  std::filesystem::resize_file(huge.write("vocab.json", "{"), std::uintmax_t{1} << 30);
  EXPECT_THAT(loadError(huge), HasSubstr("vocab.json' is 1073741824 bytes; tokenizer files larger than"));
}

// A vocab.json of {}, with negative or huge ids or with one id for two tokens once
// loaded, and the helper reported `ready` and then decoded garbage.
TEST(Qwen3Tokenizer, DamagedVocabularyNoLongerLoads) {
  const std::string fix = "; replace it with the vocab.json that came with the model";
  const struct {
    const char* name;
    const char* vocab;
    std::string expected;  // what(), with {dir} for the directory
  } cases[] = {
      {"empty", "{}", "Invalid tokenizer format: '{dir}/vocab.json' holds no tokens" + fix},
      {"negative id", R"({"a": 0, "b": -1})",
       "Invalid tokenizer format: '{dir}/vocab.json' gives the token \"b\" the id -1, outside "
       "0..2147483647" + fix},
      {"id 2^31", R"({"a": 2147483648, "b": 0})",
       "Invalid tokenizer format: '{dir}/vocab.json' gives the token \"a\" the id 2147483648, "
       "outside 0..2147483647" + fix},
      {"two tokens share an id", R"({"a": 0, "c": 7, "b": 7})",
       "Invalid tokenizer format: '{dir}/vocab.json' gives the id 7 to two tokens, \"b\" and "
       "\"c\"; each token needs an id of its own" + fix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.write("vocab.json", c.vocab);
    dir.write("tokenizer_config.json", testing::kConfigWithoutAddedTokens);
    Qwen3Tokenizer t;
    try {
      t.load(dir.path() / "vocab.json");
      ADD_FAILURE() << "loaded";
    } catch (const TokenizerError& e) {
      EXPECT_EQ(e.what(), inDir(c.expected, dir));
    }
    EXPECT_EQ(t.getToken(0), std::nullopt);  // nothing stored
  }

  ScratchDir edges;  // the extreme ids, and one token given twice with one id, still load
  const auto t = loadFrom(edges, R"({"a": 0, "b": 2147483647, "a": 0})", "");
  EXPECT_EQ(t->getToken(2147483647), "b");
}

// A FIFO named vocab.json or merges.txt once hung start-up forever: the file was opened
// for reading, which waits for a writer, before anything checked it is a regular file.
TEST(Qwen3Tokenizer, FifoTokenizerFileNoLongerHangsLoading) {
  for (const char* name : {"vocab.json", "merges.txt", "tokenizer_config.json"}) {
    SCOPED_TRACE(name);
    ScratchDir dir;
    dir.write("vocab.json", kSmallVocab);
    dir.write("merges.txt", "a b\n");
    dir.write("tokenizer_config.json", testing::kConfigWithoutAddedTokens);
    const std::filesystem::path fifo = dir.path() / name;
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(loadError(dir), "'" + fifo.string() + "' is a pipe (FIFO), not a regular file");
  }
}

}  // namespace
}  // namespace audio_common
