#include "unicode_text/characters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace unicode_text {
namespace {

struct EquivalenceCase {
  std::string a, b;
  bool equal;
};

TEST(CanonicallyEqual, ComparesCanonicalDecompositions) {
  const std::vector<EquivalenceCase> cases = {
      {"", "", true},
      {"s1", "s1", true},
      {"s1", "s2", false},
      {"\xc3\xa9", "e\xcc\x81", true},                   // é precomposed vs e + combining acute
      {"\xc3\x85", "\xe2\x84\xab", true},                // Å vs ANGSTROM SIGN
      {"q\xcc\xa3\xcc\x87", "q\xcc\x87\xcc\xa3", true},  // combining marks reordered
      {"\xef\xac\x81", "fi", false},                     // compatibility only, not canonical
      {"s1", "s1 ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicallyEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

struct CountCase {
  std::string text;
  int64_t count;
};

TEST(GraphemeCount, CountsUserPerceivedCharacters) {
  const std::vector<CountCase> cases = {
      {"", 0},
      {"hello world ", 12},
      {"\xe4\xbd\xa0\xe5\xa5\xbd", 2},  // 你好
      {"e\xcc\x81", 1},                 // e + combining acute
      {"\r\n", 1},
      {"\xf0\x9f\x87\xb8\xf0\x9f\x87\xaa", 1},              // flag: two regional indicators
      {"\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", 1},  // woman ZWJ girl
      {"\xea\xb0\x80", 1},                                  // precomposed Hangul syllable
  };
  for (const auto& c : cases) {
    EXPECT_EQ(graphemeCount(c.text), c.count) << c.text;
  }
}

TEST(UserCharacters, SplitsIntoExtendedGraphemeClusters) {
  using Chars = std::vector<std::string_view>;
  EXPECT_EQ(userCharacters(""), Chars{});
  EXPECT_EQ(userCharacters("a\r\nb"), (Chars{"a", "\r\n", "b"}));
  EXPECT_EQ(userCharacters("a\xFF\xF0\x9F"
                           "b"),
            (Chars{"a", "\xFF", "\xF0\x9F", "b"}));  // invalid bytes
  EXPECT_EQ(userCharacters("e\xCC\x81\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"),
            (Chars{"e\xCC\x81", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"}));  // é, thumbs up + skin tone
}

// The obvious walk over user-perceived characters, as a reference for the fast split.
std::vector<std::string_view> referenceSplit(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0, pos = 0;
  for (std::string_view ch : userCharacters(text)) {
    if ((ch == " " || ch == "\n" || ch == "\t") && pos > start) {
      pieces.push_back(text.substr(start, pos - start));
      start = pos;
    }
    pos += ch.size();
  }
  if (pos > start) pieces.push_back(text.substr(start));
  return pieces;
}

TEST(SplitBeforeBlanks, CutsBeforeWholeBlankCharacters) {
  using Pieces = std::vector<std::string_view>;
  const struct {
    std::string text;
    Pieces pieces;
  } cases[] = {
      {"", {}},
      {"hello world", {"hello", " world"}},
      {" lead", {" lead"}},
      {"a  b", {"a", " ", " b"}},
      {"a\tb\nc", {"a", "\tb", "\nc"}},
      {"a\r\nb", {"a\r\nb"}},  // CR LF is one character, no separator
      {"a\n\nb", {"a", "\n", "\nb"}},
      {"a \xCC\x81"
       "b",
       {"a \xCC\x81"
        "b"}},  // space + combining acute: no separator
      {"a\n\xCC\x81"
       "b",
       {"a",
        "\n\xCC\x81"
        "b"}},                           // LF never takes a mark
      {"x\xD8\x80 y", {"x\xD8\x80 y"}},  // prepended mark U+0600 holds the space
      {"end ", {"end", " "}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitBeforeBlanks(c.text), c.pieces) << c.text;
    EXPECT_EQ(referenceSplit(c.text), c.pieces) << c.text;
  }
}

TEST(SplitBeforeBlanks, MatchesCharacterWalk) {
  // Every pair and triple of interesting code points around blanks.
  const char* parts[] = {" ",
                         "\n",
                         "\t",
                         "\r",
                         "a",
                         "\xCC\x81",
                         "\xE2\x80\x8D",
                         "\xD8\x80",
                         "\xE0\xA4\xBE" /* spacing mark */,
                         "\xF0\x9F\x98\x80",
                         "\xE4\xB8\xAD",
                         "\xFF"};
  for (const char* a : parts)
    for (const char* b : parts)
      for (const char* c : parts) {
        const std::string text = std::string(a) + b + c;
        EXPECT_EQ(splitBeforeBlanks(text), referenceSplit(text)) << text;
      }
}

}  // namespace
}  // namespace unicode_text
