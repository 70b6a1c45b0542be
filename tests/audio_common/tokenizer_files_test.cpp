// The readers of vocab.json, tokenizer_config.json and merges.txt.
#include "audio_common/tokenizer_files.h"

#include <gtest/gtest.h>

#include "audio_common/errors.h"

namespace audio_common {
namespace {

TEST(ParseVocabulary, KeepsFileOrderAndDuplicates) {
  using Entries = std::vector<std::pair<std::string, int64_t>>;
  // Copies the tokens into strings of its own, so the result stays usable after the arena is
  // destroyed at the end of the call.
  auto entries = [](std::string_view json) {
    BulkArena arena;
    Entries out;
    for (const auto& [token, id] : parseVocabulary(json, "v", arena)) out.emplace_back(token, id);
    return out;
  };
  // The last id is the largest int64_t, negative ids are accepted too, and the second "b" neither
  // replaces the first nor is dropped.
  EXPECT_EQ(entries(R"({"b": 2, "a": -1, "b": 9223372036854775807})"),
            (Entries{{"b", 2}, {"a", -1}, {"b", 9223372036854775807}}));
  EXPECT_EQ(entries("{}"), Entries{});
  // A leading byte order mark is skipped, and the JSON escape for U+0120 arrives as its two UTF-8
  // bytes C4 A0.
  EXPECT_EQ(entries("\xEF\xBB\xBF{\"\\u0120x\": 5}"), (Entries{{"\xC4\xA0x", 5}}));
  EXPECT_EQ(entries(R"({"a token longer than the short-string buffer": 1})"),
            (Entries{{"a token longer than the short-string buffer", 1}}));
}

TEST(ParseVocabulary, RejectsEveryOtherShape) {
  // Each text is valid JSON, so the error must be about the shape, not the syntax. 1e3 is refused
  // although its value is whole, and the last id is one below the smallest int64_t.
  const char* shapes[] = {"1", "\"a\"", "null", "[]", R"({"a": true})", R"({"a": null})",
                          R"({"a": 1e3})", R"({"a": [1]})", R"({"a": -9223372036854775809})"};
  for (const char* json : shapes) {
    try {
      BulkArena arena;
      parseVocabulary(json, "v", arena);
      ADD_FAILURE() << json;
    } catch (const TokenizerError& e) {
      EXPECT_EQ(e.message(), "Expected {token: id} dictionary");
      EXPECT_STREQ(e.what(), "Invalid tokenizer format: Expected {token: id} dictionary");
    }
  }
}

TEST(ParseVocabulary, SyntaxErrorsNameTheFile) {
  // Besides cut-off text these cover text after the closing brace, a byte that is invalid in UTF-8
  // and a number with a leading zero.
  for (const char* json : {"", "{", R"({"a": 1} x)", "{\"a\xFF\": 1}", R"({"a": 01})"}) {
    try {
      BulkArena arena;
      parseVocabulary(json, "/models/x/vocab.json", arena);
      ADD_FAILURE() << json;
    } catch (const JsonError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("'/models/x/vocab.json' is not valid JSON: ")) << e.what();
      EXPECT_EQ(std::string(e.what()).find("[json.exception"), std::string::npos) << e.what();
    }
  }
}

TEST(ParseVocabulary, SyntaxErrorMessageStaysShort) {
  // A token of 1,048,576 bytes with no closing quote: a message quoting the text read so far would
  // far exceed the limit below.
  const std::string unclosed = "{\"" + std::string(1 << 20, 'x');
  try {
    BulkArena arena;
    parseVocabulary(unclosed, "v", arena);
    ADD_FAILURE();
  } catch (const JsonError& e) {
    EXPECT_LT(std::string(e.what()).size(), 400u);
  }
}

TEST(ParseAddedTokens, Shapes) {
  using Tokens = std::vector<std::pair<int64_t, std::string>>;
  using Keys = std::vector<std::string>;
  // An entry with a non-numeric key or without a string directly under "content" is skipped and
  // its key reported, but an entry that is no object makes the whole result nullopt. Of repeated
  // keys the last one counts, and added_tokens_decoder is looked for only at the top level.
  const struct {
    const char* json;
    std::optional<Tokens> tokens;
    Keys skipped{};
  } cases[] = {
      {R"({"added_tokens_decoder": {"7": {"content": "<x>", "special": true}}})", Tokens{{7, "<x>"}}},
      {R"({"added_tokens_decoder": {}})", Tokens{}},
      {R"({"added_tokens_decoder": {"7": {"content": {"nested": "<no>"}}}})", Tokens{}, Keys{"7"}},
      {R"({"added_tokens_decoder": {"7": {"content": "<a>", "content": 3}}})", Tokens{}, Keys{"7"}},
      {R"({"added_tokens_decoder": {"7": {"meta": {"content": "<deep>"}}}})", Tokens{}, Keys{"7"}},
      {R"({"added_tokens_decoder": {"x7": {"content": "<a>"}, "8": {"content": "<b>"}, "": {}}})",
       Tokens{{8, "<b>"}}, Keys{"x7", ""}},
      {R"({"added_tokens_decoder": {"7": {"content": "<x>"}}, "added_tokens_decoder": 1})", std::nullopt},
      {R"({"added_tokens_decoder": 1, "added_tokens_decoder": {"8": {"content": "<y>"}}})", Tokens{{8, "<y>"}}},
      {R"({"added_tokens_decoder": {"7": []}})", std::nullopt},
      {R"({"added_tokens_decoder": {"7": [{"content": "<x>"}]}})", std::nullopt},
      {R"({"x": {"added_tokens_decoder": {"7": {"content": "<x>"}}}})", std::nullopt},
      {R"([{"added_tokens_decoder": {}}])", std::nullopt},
      {R"("text")", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<AddedTokens> added = parseAddedTokens(c.json, "c");
    ASSERT_EQ(added.has_value(), c.tokens.has_value()) << c.json;
    if (!added) continue;
    EXPECT_EQ(added->tokens, *c.tokens) << c.json;
    EXPECT_EQ(added->skippedKeys, c.skipped) << c.json;
  }
  EXPECT_THROW(parseAddedTokens("{", "c"), JsonError);
}

TEST(ParseMerges, LinesAndRanks) {
  struct Rule {
    std::string left, right;
    int64_t rank;
    bool operator==(const Rule&) const = default;
  };
  auto rules = [](std::string_view text) {
    std::vector<Rule> out;
    for (const MergeRule& r : parseMerges(text, "m")) out.push_back({std::string(r.left), std::string(r.right), r.rank});
    return out;
  };
  using Rules = std::vector<Rule>;
  EXPECT_EQ(rules(""), Rules{});
  // Header and blank line yield no rule but still count: the rank is the line's index, here 2.
  EXPECT_EQ(rules("#version: 0.2\n\na b\n"), (Rules{{"a", "b", 2}}));
  EXPECT_EQ(rules("a b\n#version x\n# #\n#include y\n"),  // only line 0 can be the header
            (Rules{{"a", "b", 0}, {"#version", "x", 1}, {"#", "#", 2}, {"#include", "y", 3}}));
  // Three parts, a doubled space and a line with no space are all passed over, leaving "x y" at
  // index 3.
  EXPECT_EQ(rules("a b c\nb  c\nabc\nx y"), (Rules{{"x", "y", 3}}));
  // CR LF counts as two line ends with an empty line between, so "c d" gets rank 2; the other
  // separators, from a lone CR to U+2029, each advance the rank by one.
  EXPECT_EQ(rules("a b\r\nc d\re f\x0B" "g h\x0C" "i j\xC2\x85k l\xE2\x80\xA8m n\xE2\x80\xA9o p"),
            (Rules{{"a", "b", 0}, {"c", "d", 2}, {"e", "f", 3}, {"g", "h", 4}, {"i", "j", 5},
                   {"k", "l", 6}, {"m", "n", 7}, {"o", "p", 8}}));
  EXPECT_EQ(rules(" a\n"), (Rules{{"", "a", 0}}));  // two parts, one of them empty
  // C3 opens a two-byte UTF-8 sequence, which 28 cannot complete.
  EXPECT_THROW(parseMerges("a b\n\xC3\x28", "m"), Error);
}

}  // namespace
}  // namespace audio_common
