#include "unicode_text/trimming.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace unicode_text {
namespace {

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
      {"\ta\t", "\ta\t", "a"},              // tab: horizontal only
      {"\xe3\x80\x80x\xc2\xa0", "x", "x"},  // ideographic space, no-break space
      {"\xe2\x80\xa8x\xe2\x80\xa9", "x",
       "\xe2\x80\xa8x\xe2\x80\xa9"},                    // line and paragraph separators
      {"\xc2\x85x\x0b\x0c", "x", "\xc2\x85x\x0b\x0c"},  // NEL, vertical tab, form feed
      {" \xff ", "\xff", "\xff"},                       // stops at ill-formed bytes
      {" \n\t ", "\t", "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimmed(c.text, isWhitespaceOrNewline), c.whitespaceOrNewline) << c.text;
    EXPECT_EQ(trimmed(c.text, isSpaceOrTab), c.spaceOrTab) << c.text;
  }
}

TEST(Trimmed, SpacesAndTabsKeepNewlinesAndOtherBlanks) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t ", ""},
      {" a b ", "a b"},
      {"\ta\t", "a"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},  // no-break space, ideographic space
      {"\nx\n", "\nx\n"},              // newlines stay
      {" \n x \n ", "\n x \n"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not a space separator
  };
  for (const auto& c : cases) EXPECT_EQ(trimmed(c.in, isSpaceOrTab), c.out) << c.in;
}

}  // namespace
}  // namespace unicode_text
