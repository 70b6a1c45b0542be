#include "unicode_text/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace unicode_text {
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
      {"a\xe4\xbd", "a" + replacement},      // truncated sequence: one replacement
      {"a\xF0\x9F\x98", "a" + replacement},  // truncated emoji: one replacement
      {"\xF0\x9F\x98"
       "b",
       replacement + "b"},
      {"\xE0\x80z", replacement + replacement + "z"},             // E0 80 is no prefix: two
      {"\xc0\xaf", replacement + replacement},                    // overlong encoding
      {"\xed\xa0\x80", replacement + replacement + replacement},  // encoded surrogate
      {"\x80x", replacement + "x"},                               // stray continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repairUTF8(c.bytes), c.repaired) << c.bytes;
  }
}

TEST(FindInvalidUTF8, AgreesWithCodePointReading) {
  // Every sequence of up to three bytes that begins with a non-ASCII byte, then "x".
  auto reference = [](std::string_view s) {
    for (size_t pos = 0; pos < s.size();) {
      const size_t at = pos;
      if (nextCodePoint(s, pos) < 0) return at;
    }
    return s.size();
  };
  std::string s;
  for (int a = 0x80; a < 0x100; ++a)
    for (int b = 0; b < 0x100; ++b)
      for (int c : {-1, 0x41, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0}) {
        s.assign({static_cast<char>(a), static_cast<char>(b)});
        if (c >= 0) s.push_back(static_cast<char>(c));
        for (std::string tail : {"", "x", "\x80", "\xBF"}) {
          const std::string text = s + tail;
          ASSERT_EQ(findInvalidUTF8(text), reference(text)) << a << " " << b << " " << c;
        }
      }
}

}  // namespace
}  // namespace unicode_text
