/*
 * Reads and repairs through ICU's decoding macro but validates with explicit byte ranges. Repair
 * validates first and decodes only when that finds a bad sequence, so well-formed text costs one
 * scan and a copy.
 */
#include "unicode_text/utf8.h"

#include <unicode/utf8.h>

#include <algorithm>

namespace unicode_text {

int32_t nextCodePoint(std::string_view text, size_t& pos) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  // U8_NEXT works on int32 offsets; read within a window that fits them.
  const size_t base = pos;
  // Four bytes hold the longest UTF-8 sequence, so the window never cuts a well-formed one.
  const int32_t length = static_cast<int32_t>(std::min<size_t>(text.size() - base, 4));
  int32_t i = 0;
  int32_t c;
  U8_NEXT(s + base, i, length, c);
  pos = base + static_cast<size_t>(i);
  return c;
}

size_t findInvalidUTF8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  // A missing byte fails like a wrong one, so a sequence cut off by the end is reported at its
  // lead byte: 61 E2 82 gives 1.
  auto trail = [&](size_t i, uint8_t lo = 0x80, uint8_t hi = 0xBF) {
    return i < n && s[i] >= lo && s[i] <= hi;
  };
  size_t i = 0;
  while (i < n) {
    const uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
    } else if (b >= 0xC2 && b <= 0xDF && trail(i + 1)) {
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF &&
               trail(i + 1, b == 0xE0 ? 0xA0 : 0x80, b == 0xED ? 0x9F : 0xBF) && trail(i + 2)) {
      i += 3;  // E0: no overlong forms; ED: no surrogates
    } else if (b >= 0xF0 && b <= 0xF4 &&
               trail(i + 1, b == 0xF0 ? 0x90 : 0x80, b == 0xF4 ? 0x8F : 0xBF) && trail(i + 2) &&
               trail(i + 3)) {
      i += 4;  // F0: no overlong forms; F4: nothing beyond U+10FFFF
    } else {
      return i;
    }
  }
  return n;
}

std::string repairUTF8(std::string_view bytes) {
  if (findInvalidUTF8(bytes) == bytes.size()) return std::string(bytes);  // the common case

  std::string out;
  out.reserve(bytes.size() + 8);
  for (size_t i = 0; i < bytes.size();) {
    const size_t start = i;
    // i moves past bad bytes too, so the loop ends: E2 82 41 becomes one U+FFFD, then "A".
    if (nextCodePoint(bytes, i) < 0) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace unicode_text
