#include "audio_common/utf8_text.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace audio_common {
namespace {

constexpr int32_t kNone = -1;  // no code point (text boundary or invalid bytes)

bool isBlank(int32_t c) { return c == '\t' || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR); }

int32_t graphemeBreakClass(int32_t c) {
  return c < 0 ? U_GCB_OTHER : u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK);
}

// Whether the code point `c`, between `prev` and `next`, is a whole character equal
// to space, LF or TAB. TAB and LF are control characters and always stand alone,
// except LF right after CR (the pair is one character). A space joins a preceding
// prepended mark and absorbs following extending marks, ZWJ and spacing marks.
bool isBlankCharacter(int32_t prev, int32_t c, int32_t next) {
  switch (c) {
    case '\t':
      return true;
    case '\n':
      return prev != '\r';
    case ' ': {
      if (graphemeBreakClass(prev) == U_GCB_PREPEND) return false;
      const int32_t n = graphemeBreakClass(next);
      return n != U_GCB_EXTEND && n != U_GCB_ZWJ && n != U_GCB_SPACING_MARK;
    }
    default:
      return false;
  }
}

}  // namespace

int32_t nextCodePoint(std::string_view text, size_t& pos) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  // U8_NEXT works on int32 offsets; read within a window that fits them.
  const size_t base = pos;
  const int32_t length = static_cast<int32_t>(std::min<size_t>(text.size() - base, 4));
  int32_t i = 0;
  int32_t c;
  U8_NEXT(s + base, i, length, c);
  pos = base + static_cast<size_t>(i);
  return c;
}

size_t findInvalidUtf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  auto trail = [&](size_t i, uint8_t lo = 0x80, uint8_t hi = 0xBF) { return i < n && s[i] >= lo && s[i] <= hi; };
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
               trail(i + 1, b == 0xF0 ? 0x90 : 0x80, b == 0xF4 ? 0x8F : 0xBF) && trail(i + 2) && trail(i + 3)) {
      i += 4;  // F0: no overlong forms; F4: nothing beyond U+10FFFF
    } else {
      return i;
    }
  }
  return n;
}

std::string toValidUtf8(std::string_view bytes) {
  if (findInvalidUtf8(bytes) == bytes.size()) return std::string(bytes);  // the common case

  std::string out;
  out.reserve(bytes.size() + 8);
  for (size_t i = 0; i < bytes.size();) {
    const size_t start = i;
    if (nextCodePoint(bytes, i) < 0) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

std::string_view trimBlanks(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    if (!isBlank(nextCodePoint(text, next))) break;
    begin = next;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;  // back up to the lead byte of the last code point
    while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    size_t after = start;
    if (!isBlank(nextCodePoint(text, after)) || after != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> userCharacters(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_SUCCESS(status)) it->setText(utext, status);
  if (U_FAILURE(status)) {
    utext_close(utext);
    throw std::runtime_error(std::string("ICU character segmentation failed: ") + u_errorName(status));
  }
  for (int32_t begin = it->first(), end = it->next(); end != icu::BreakIterator::DONE;
       begin = end, end = it->next()) {
    out.push_back(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
  }
  utext_close(utext);
  return out;
}

std::vector<std::string_view> splitBeforeBlanks(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t pieceStart = 0;
  int32_t prev = kNone;
  size_t pos = 0;
  size_t nextPos = 0;
  int32_t c = text.empty() ? kNone : nextCodePoint(text, nextPos);
  while (pos < text.size()) {
    size_t afterNext = nextPos;
    const int32_t next = nextPos < text.size() ? nextCodePoint(text, afterNext) : kNone;
    if (isBlankCharacter(prev, c, next) && pos > pieceStart) {
      pieces.push_back(text.substr(pieceStart, pos - pieceStart));
      pieceStart = pos;
    }
    prev = c;
    c = next;
    pos = nextPos;
    nextPos = afterNext;
  }
  if (pos > pieceStart) pieces.push_back(text.substr(pieceStart, pos - pieceStart));
  return pieces;
}

}  // namespace audio_common
