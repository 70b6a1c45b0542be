/*
 * Checks that the byte-to-character table can be reversed: its 256 characters are distinct, and
 * each decodes back to its byte. The UTF-8 form of each entry must hold exactly that one code
 * point. A last test has eight threads ask for the table together.
 */
#include "audio_common/byte_mapping.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <set>
#include <thread>

#include "unicode_text/utf8.h"

namespace audio_common {
namespace {

TEST(ByteMapping, TableShape) {
  const auto& enc = byteEncoder();
  EXPECT_EQ(enc[' '], U'\u0120');
  EXPECT_EQ(enc['\n'], U'\u010A');
  EXPECT_EQ(enc[0x00], U'\u0100');
  // Remapped bytes count up from U+0100 in byte order, so the 68th gets 0x100 + 67 = U+0143 and
  // U+0144 belongs to no byte.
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
    EXPECT_EQ(u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_GRAPHEME_CLUSTER_BREAK),
              U_GCB_OTHER)
        << b;
    std::string utf8;
    size_t pos = 0;
    const std::string_view view = byteEncoderUtf8(static_cast<uint8_t>(b));
    EXPECT_EQ(unicode_text::nextCodePoint(view, pos), static_cast<int32_t>(c));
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
  // The vector already has its full size, so each thread writes its own slot without a lock.
  for (auto& t : tables) threads.emplace_back([&t] { t = &byteEncoder(); });
  for (auto& th : threads) th.join();
  for (auto* t : tables) EXPECT_EQ(t, tables[0]);
}

}  // namespace
}  // namespace audio_common
