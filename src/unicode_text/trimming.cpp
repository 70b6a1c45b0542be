/*
 * Trims by narrowing a byte range from both ends, one decoded scalar at a time, and returns a view
 * into the caller's bytes, which must outlive it. The two class tests have the signature that the
 * trimming takes as its predicate.
 */
#include "unicode_text/trimming.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace unicode_text {

bool isWhitespaceOrNewline(char32_t scalar) {
  return (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & U_GC_Z_MASK) != 0 ||
         (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85;
}

bool isSpaceOrTab(char32_t scalar) {
  return u_charType(static_cast<UChar32>(scalar)) == U_SPACE_SEPARATOR || scalar == 0x09;
}

std::string_view trimmed(std::string_view utf8, bool (*isTrimmed)(char32_t)) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !isTrimmed(static_cast<char32_t>(c))) break;
    begin = next;
  }
  int32_t end = length;
  // Backward reading stops at begin, so text the first loop consumed whole gives an empty view:
  // two spaces leave begin and end at 2.
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !isTrimmed(static_cast<char32_t>(c))) break;
    end = previous;
  }
  return utf8.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

}  // namespace unicode_text
