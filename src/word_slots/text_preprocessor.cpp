/*
 * Turns a transcript into tokens with slots in three steps: the language picks a segmenter, the
 * segmenter yields words, and each word's cleaned form is encoded and followed by its two slots.
 * The surfaces are carried alongside, so that entry i of the word list owns timestamp positions 2i
 * and 2i + 1.
 */
#include "word_slots/text_preprocessor.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>

#include "word_slots/text_segments.h"
#include "word_slots/word_segmenters.h"

namespace word_slots {
namespace {

// A language served by the dictionary word segmenter: its locale, which is also the
// code that names it, and the names that contain it.
struct WordTokenizerLanguage {
  std::string_view locale;
  std::array<std::string_view, 2> names;  // an empty name matches nothing
};

constexpr WordTokenizerLanguage kWordTokenizerLanguages[] = {
    {"ja", {"japanese", ""}}, {"ko", {"korean", ""}}, {"th", {"thai", ""}},
    {"lo", {"lao", ""}},      {"km", {"khmer", ""}},  {"my", {"burmese", "myanmar"}},
    {"bo", {"tibetan", ""}},
};

std::string lowerCase(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace

std::optional<std::string_view> TextPreprocessor::wordTokenizerLocale(std::string_view language) {
  const std::string lower = lowerCase(language);
  for (const WordTokenizerLanguage& candidate : kWordTokenizerLanguages) {
    // A code must match whole, because as a substring "lo" would also catch "slovak"; names may
    // sit inside longer text. The returned view points into the constant table, not into lower, so
    // it outlives the call.
    if (lower == candidate.locale) return candidate.locale;
    for (std::string_view name : candidate.names)
      if (!name.empty() && lower.find(name) != std::string::npos) return candidate.locale;
  }
  return std::nullopt;
}

std::vector<WordPair> TextPreprocessor::segmentWords(std::string_view text,
                                                     std::string_view language) {
  // Repair comes first because both segmenters work on byte offsets of valid UTF-8; surfaces can
  // therefore hold U+FFFD where the input had bad bytes.
  const std::string valid = validUtf8(text);
  if (const auto locale = wordTokenizerLocale(language))
    return segmentWithWordTokenizer(valid, *locale);
  return segmentAtWhitespace(valid);
}

SlottedText TextPreprocessor::prepareForAlignment(std::string_view text,
                                                  const audio_common::TokenizerProtocol& tokenizer,
                                                  std::string_view language) {
  SlottedText slotted;
  for (const WordPair& word : segmentWords(text, language)) {
    const std::vector<int64_t> ids = tokenizer.encode(word.cleaned);
    if (ids.empty()) {
      if (!slotted.words.empty()) slotted.words.back() += word.surface;
      continue;
    }
    slotted.tokenIds.insert(slotted.tokenIds.end(), ids.begin(), ids.end());
    // Taken after the word's tokens and before its slots, so it is the index of the first slot.
    // Words of 2 and 1 tokens give positions 2, 3 and then 5, 6.
    const auto first = static_cast<int64_t>(slotted.tokenIds.size());
    slotted.timestampPositions.insert(slotted.timestampPositions.end(), {first, first + 1});
    slotted.tokenIds.insert(slotted.tokenIds.end(), 2, timestampTokenId);
    slotted.words.push_back(word.surface);
  }
  return slotted;
}

}  // namespace word_slots
