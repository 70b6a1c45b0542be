#include "local_asr_core/unicode_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace local_asr_core {
namespace {

const std::string replacement = "\xef\xbf\xbd";

struct RepairCase {
  std::string bytes;
  std::string repaired;
};

TEST(RepairUTF8, ReplacesEachMaximalIllFormedSubpart) {
  const std::vector<RepairCase> cases = {
      {"", ""},
      {"plain ASCII", "plain ASCII"},
      {"\xc3\xa9\xe4\xbd\xa0\xf0\x9f\x99\x82", "\xc3\xa9\xe4\xbd\xa0\xf0\x9f\x99\x82"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xff", replacement},
      {"a\xe4\xbd", "a" + replacement},               // truncated sequence: one replacement
      {"\xc0\xaf", replacement + replacement},        // overlong encoding
      {"\xed\xa0\x80", replacement + replacement + replacement},  // encoded surrogate
      {"\x80x", replacement + "x"},                   // stray continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repairUTF8(c.bytes), c.repaired) << c.bytes;
  }
}

struct EquivalenceCase {
  std::string a, b;
  bool equal;
};

TEST(CanonicallyEqual, ComparesCanonicalDecompositions) {
  const std::vector<EquivalenceCase> cases = {
      {"", "", true},
      {"s1", "s1", true},
      {"s1", "s2", false},
      {"\xc3\xa9", "e\xcc\x81", true},        // é precomposed vs e + combining acute
      {"\xc3\x85", "\xe2\x84\xab", true},     // Å vs ANGSTROM SIGN
      {"q\xcc\xa3\xcc\x87", "q\xcc\x87\xcc\xa3", true},  // combining marks reordered
      {"\xef\xac\x81", "fi", false},          // compatibility only, not canonical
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
      {"\xe4\xbd\xa0\xe5\xa5\xbd", 2},                             // 你好
      {"e\xcc\x81", 1},                                            // e + combining acute
      {"\r\n", 1},
      {"\xf0\x9f\x87\xb8\xf0\x9f\x87\xaa", 1},                     // flag: two regional indicators
      {"\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", 1},         // woman ZWJ girl
      {"\xea\xb0\x80", 1},                                         // precomposed Hangul syllable
  };
  for (const auto& c : cases) {
    EXPECT_EQ(graphemeCount(c.text), c.count) << c.text;
  }
}

struct TrimCase {
  std::string text;
  std::string whitespaceOrNewline;  // trimmed(text, isWhitespaceOrNewline)
  std::string spaceOrTab;           // trimmed(text, isSpaceOrTab)
};

TEST(Trimmed, EachClassTrimsExactlyItsCharacters) {
  const std::vector<TrimCase> cases = {
      {"", "", ""},
      {"  a b  ", "a b", "a b"},
      {"\n\ra\r\n", "a", "\n\ra\r\n"},
      {"\ta\t", "\ta\t", "a"},                                          // tab: horizontal only
      {"\xe3\x80\x80x\xc2\xa0", "x", "x"},                              // ideographic space, no-break space
      {"\xe2\x80\xa8x\xe2\x80\xa9", "x", "\xe2\x80\xa8x\xe2\x80\xa9"},  // line and paragraph separators
      {"\xc2\x85x\x0b\x0c", "x", "\xc2\x85x\x0b\x0c"},                  // NEL, vertical tab, form feed
      {" \xff ", "\xff", "\xff"},                                       // stops at ill-formed bytes
      {" \n\t ", "\t", "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimmed(c.text, isWhitespaceOrNewline), c.whitespaceOrNewline) << c.text;
    EXPECT_EQ(trimmed(c.text, isSpaceOrTab), c.spaceOrTab) << c.text;
  }
}

}  // namespace
}  // namespace local_asr_core
