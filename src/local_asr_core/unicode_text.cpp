/*
 * Builds the UTF-8 helpers on ICU. Repairing, comparing and counting convert to UTF-16 first, so
 * ill-formed bytes have already become U+FFFD when ICU's algorithms see them. Trimming instead
 * walks the original bytes and returns a view into them, so its result lives only as long as the
 * caller's text. An ICU failure while obtaining a normaliser, normalising or creating the break
 * iterator surfaces as std::runtime_error.
 */
#include "local_asr_core/unicode_text.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>
#include <stdexcept>

namespace local_asr_core {
namespace {

// UTF-16 text from UTF-8; ICU substitutes U+FFFD for ill-formed sequences.
icu::UnicodeString fromUTF8(std::string_view utf8) {
  // REQUIRES: fewer than 2^31 bytes, because ICU's lengths are 32-bit.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

void requireICU(UErrorCode status, const char* what) {
  if (U_FAILURE(status)) {
    throw std::runtime_error(std::string("ICU could not provide ") + what + ": " + u_errorName(status));
  }
}

}  // namespace

std::string repairUTF8(std::string_view bytes) {
  std::string out;
  fromUTF8(bytes).toUTF8String(out);
  return out;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  requireICU(status, "canonical decomposition");
  icu::UnicodeString left = nfd->normalize(fromUTF8(a), status);
  icu::UnicodeString right = nfd->normalize(fromUTF8(b), status);
  // One check covers both normalize calls: ICU functions do nothing when status already holds a
  // failure.
  requireICU(status, "canonical decomposition");
  return left == right;
}

int64_t graphemeCount(std::string_view utf8) {
  // Creating a break iterator loads rule data; keep one per thread.
  thread_local std::unique_ptr<icu::BreakIterator> characters = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    requireICU(status, "grapheme cluster boundaries");
    return iterator;
  }();
  const icu::UnicodeString text = fromUTF8(utf8);
  // The iterator refers to `text` without owning it, so `text` must outlive the loop below.
  characters->setText(text);
  int64_t count = 0;
  characters->first();
  while (characters->next() != icu::BreakIterator::DONE) ++count;
  return count;
}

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
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    // Stepping back stops at `begin`, so text made up wholly of trimmed scalars ends as an empty
    // view.
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !isTrimmed(static_cast<char32_t>(c))) break;
    end = previous;
  }
  return utf8.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

}  // namespace local_asr_core
