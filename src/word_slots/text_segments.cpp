/*
 * Wraps ICU's break iterators and character properties for the word segmenters. Both boundary
 * functions build an iterator of their own per call and hand it to one shared loop, while the
 * cleaning and class tests share one scalar walk and differ in when their callback stops it.
 */
#include "word_slots/text_segments.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

namespace word_slots {
namespace {

// Calls `visit(scalar, itsBytes)` with each scalar of `text` until it returns true;
// returns whether it did.
template <typename Visit>
bool anyScalar(std::string_view text, Visit visit) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (visit(c, text.substr(size_t(start), size_t(i - start)))) return true;
  }
  return false;
}

// The masks test the general category, so a typographic apostrophe (U+2019, punctuation) is
// dropped: with it, "don’t" cleans to "dont".
bool isKept(UChar32 c) {
  return c == U'\'' || (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// Kana and the iteration mark U+3005 lie outside these ranges, though as letters they are kept by
// cleaning.
bool isIdeograph(UChar32 c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2CEAF);
}

[[noreturn]] void fail(const char* what, UErrorCode status) {
  throw std::runtime_error(std::string("cannot build ICU's ") + what + ": " + u_errorName(status) +
                           " (is ICU's data installed?)");
}

// The segments between the boundaries `breaks` finds in `text`; with `wordsOnly`, only
// those whose rule status says word (not spaces or punctuation).
std::vector<TextRange> segments(icu::BreakIterator* breaks, UErrorCode status,
                                std::string_view text, const char* what, bool wordsOnly) {
  // Checked before breaks is touched, since a failed creation may leave no usable iterator.
  if (U_FAILURE(status)) fail(what, status);
  // Opening the UTF-8 bytes as a UText makes the boundaries byte offsets into text, with no
  // mapping back from UTF-16. The deleter closes it on the throwing path too.
  std::unique_ptr<UText, decltype(&utext_close)> utext(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status),
      &utext_close);
  breaks->setText(utext.get(), status);
  if (U_FAILURE(status)) fail(what, status);
  std::vector<TextRange> out;
  for (int32_t begin = breaks->first(), end = breaks->next(); end != icu::BreakIterator::DONE;
       begin = end, end = breaks->next()) {
    // The rule status describes the boundary last returned, which is end, so it must be read
    // before the next call to next(). With wordsOnly, "hi, you" gives [0, 2) and [4, 7).
    if (!wordsOnly || breaks->getRuleStatus() >= UBRK_WORD_NONE_LIMIT)
      out.push_back({static_cast<size_t>(begin), static_cast<size_t>(end)});
  }
  return out;
}

}  // namespace

std::vector<TextRange> characterRanges(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  return segments(breaks.get(), status, text, "character segmenter", false);
}

std::vector<TextRange> wordRanges(std::string_view text, std::string_view locale) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createWordInstance(icu::Locale(std::string(locale).c_str()), status));
  return segments(breaks.get(), status, text, "word segmenter", true);
}

std::string cleanedText(std::string_view text) {
  std::string out;
  anyScalar(text, [&out](UChar32 c, std::string_view bytes) {
    if (isKept(c)) out += bytes;
    // Returning false keeps the walk going to the end of the text.
    return false;
  });
  return out;
}

bool isWordCharacter(std::string_view character) {
  return anyScalar(character, [](UChar32 c, std::string_view) { return isKept(c); });
}

// Only the first scalar decides, so a space carrying a combining mark is whitespace here and also
// a word character above, because the mark is kept. Callers that test both must mind the order.
// Empty text gives false.
bool isWhitespaceCharacter(std::string_view character) {
  bool whitespace = false;
  anyScalar(character, [&whitespace](UChar32 c, std::string_view) {
    whitespace = u_isUWhiteSpace(c);
    return true;
  });
  return whitespace;
}

bool containsIdeograph(std::string_view text) {
  return anyScalar(text, [](UChar32 c, std::string_view) { return isIdeograph(c); });
}

// The round trip through UTF-16 does the repair: ICU substitutes U+FFFD while decoding, and
// well-formed text comes back the same.
std::string validUtf8(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toUTF8String(out);
  return out;
}

}  // namespace word_slots
