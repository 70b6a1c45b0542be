#include "unicode_text/characters.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "unicode_text/utf8.h"

namespace unicode_text {
namespace {

void requireICU(UErrorCode status, const char* what) {
  if (U_FAILURE(status)) {
    throw std::runtime_error(std::string("ICU could not provide ") + what + ": " +
                             u_errorName(status));
  }
}

// UTF-16 text from UTF-8; ICU substitutes U+FFFD for ill-formed sequences.
icu::UnicodeString fromUTF8(std::string_view utf8) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

constexpr int32_t kNone = -1;  // no code point (text boundary or ill-formed bytes)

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

// This thread's character break iterator: creating one loads rule data.
icu::BreakIterator& characterBreaks() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> created(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    requireICU(status, "grapheme cluster boundaries");
    return created;
  }();
  return *iterator;
}

}  // namespace

std::vector<std::string_view> userCharacters(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  icu::BreakIterator& it = characterBreaks();
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_SUCCESS(status)) it.setText(utext, status);
  if (U_FAILURE(status)) {
    utext_close(utext);
    requireICU(status, "character segmentation");
  }
  for (int32_t begin = it.first(), end = it.next(); end != icu::BreakIterator::DONE;
       begin = end, end = it.next()) {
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

int64_t graphemeCount(std::string_view utf8) {
  return static_cast<int64_t>(userCharacters(repairUTF8(utf8)).size());
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  requireICU(status, "canonical decomposition");
  icu::UnicodeString left = nfd->normalize(fromUTF8(a), status);
  icu::UnicodeString right = nfd->normalize(fromUTF8(b), status);
  requireICU(status, "canonical decomposition");
  return left == right;
}

}  // namespace unicode_text
