// The byte tables and the UTF-8 text helpers.
#include "audio_common/utf8_text.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <set>
#include <thread>

#include "audio_common/byte_mapping.h"

namespace audio_common {
namespace {

TEST(ByteMapping, TableShape) {
  const auto& enc = byteEncoder();
  EXPECT_EQ(enc[' '], U'\u0120');
  EXPECT_EQ(enc['\n'], U'\u010A');
  EXPECT_EQ(enc[0x00], U'\u0100');
  EXPECT_EQ(enc[0xAD], U'\u0143');  // the last of the 68 remapped bytes
  EXPECT_EQ(enc['a'], U'a');
  EXPECT_EQ(enc[0xE9], U'\u00E9');
  std::set<char32_t> seen;
  for (int b = 0; b < 256; ++b) {
    const char32_t c = enc[b];
    seen.insert(c);
    EXPECT_EQ(byteDecoder(c), b);
    // Each mapped character is a whole user-perceived character, so byte-mapped text
    // can be handled one code point at a time.
    EXPECT_EQ(u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_GRAPHEME_CLUSTER_BREAK), U_GCB_OTHER) << b;
    std::string utf8;
    size_t pos = 0;
    const std::string_view view = byteEncoderUtf8(static_cast<uint8_t>(b));
    EXPECT_EQ(nextCodePoint(view, pos), static_cast<int32_t>(c));
    EXPECT_EQ(pos, view.size());
  }
  EXPECT_EQ(seen.size(), 256u);
  EXPECT_EQ(byteDecoder(U' '), std::nullopt);
  EXPECT_EQ(byteDecoder(U'\u0144'), std::nullopt);
  EXPECT_EQ(byteDecoder(U'\u4E2D'), std::nullopt);
}

TEST(ByteMapping, FirstUseFromManyThreadsSeesOneTable) {
  std::vector<const std::array<char32_t, 256>*> tables(8);
  std::vector<std::thread> threads;
  for (auto& t : tables) threads.emplace_back([&t] { t = &byteEncoder(); });
  for (auto& th : threads) th.join();
  for (auto* t : tables) EXPECT_EQ(t, tables[0]);
}

TEST(Utf8Text, ToValidUtf8) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"a\xF0\x9F\x98", "a\xEF\xBF\xBD"},                   // truncated emoji: one U+FFFD
      {"\xF0\x9F\x98" "b", "\xEF\xBF\xBD" "b"},
      {"\xE0\x80z", "\xEF\xBF\xBD\xEF\xBF\xBDz"},            // E0 80 is no prefix: two
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(toValidUtf8(c.in), c.out) << c.in;
}

TEST(Utf8Text, FindInvalidUtf8AgreesWithCodePointReading) {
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
          ASSERT_EQ(findInvalidUtf8(text), reference(text)) << a << " " << b << " " << c;
        }
      }
}

TEST(Utf8Text, TrimBlanks) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t ", ""},
      {" a b ", "a b"},
      {"\ta\t", "a"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},  // no-break space, ideographic space
      {"\nx\n", "\nx\n"},               // newlines stay
      {" \n x \n ", "\n x \n"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not a space separator
  };
  for (const auto& c : cases) EXPECT_EQ(trimBlanks(c.in), c.out) << c.in;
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

TEST(Utf8Text, SplitBeforeBlanks) {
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
      {"a\r\nb", {"a\r\nb"}},                        // CR LF is one character, no separator
      {"a\n\nb", {"a", "\n", "\nb"}},
      {"a \xCC\x81" "b", {"a \xCC\x81" "b"}},        // space + combining acute: no separator
      {"a\n\xCC\x81" "b", {"a", "\n\xCC\x81" "b"}},  // LF never takes a mark
      {"x\xD8\x80 y", {"x\xD8\x80 y"}},              // prepended mark U+0600 holds the space
      {"end ", {"end", " "}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitBeforeBlanks(c.text), c.pieces) << c.text;
    EXPECT_EQ(referenceSplit(c.text), c.pieces) << c.text;
  }
}

TEST(Utf8Text, SplitBeforeBlanksMatchesCharacterWalk) {
  // Every pair and triple of interesting code points around blanks.
  const char* parts[] = {" ", "\n", "\t", "\r", "a", "\xCC\x81", "\xE2\x80\x8D", "\xD8\x80",
                         "\xE0\xA4\xBE" /* spacing mark */, "\xF0\x9F\x98\x80", "\xE4\xB8\xAD", "\xFF"};
  for (const char* a : parts)
    for (const char* b : parts)
      for (const char* c : parts) {
        const std::string text = std::string(a) + b + c;
        EXPECT_EQ(splitBeforeBlanks(text), referenceSplit(text)) << text;
      }
}

TEST(Utf8Text, UserCharacters) {
  using Chars = std::vector<std::string_view>;
  EXPECT_EQ(userCharacters(""), Chars{});
  EXPECT_EQ(userCharacters("a\r\nb"), (Chars{"a", "\r\n", "b"}));
  EXPECT_EQ(userCharacters("a\xFF\xF0\x9F" "b"), (Chars{"a", "\xFF", "\xF0\x9F", "b"}));  // invalid bytes
  EXPECT_EQ(userCharacters("e\xCC\x81\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"),
            (Chars{"e\xCC\x81", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"}));  // é, thumbs up + skin tone
}

}  // namespace
}  // namespace audio_common
