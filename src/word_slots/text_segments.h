// The Unicode facts the word segmenters work from, all taken from ICU: boundaries of
// user-perceived characters and of words in UTF-8 text (as byte offsets), and the
// character classes of word cleaning. Stateless and thread-safe.
//
// REQUIRES for every function taking text: valid UTF-8 shorter than 2^31 bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace word_slots {

// The bytes [begin, end) of a text.
struct TextRange {
  size_t begin = 0;
  size_t end = 0;
};

// The user-perceived characters (grapheme clusters) of `text`, in order, covering it.
std::vector<TextRange> characterRanges(std::string_view text);

// The words of `text` as the dictionary-based word segmenter of the locale `locale`
// (e.g. "ja", "th") finds them, in order: only segments that are words (letters,
// numbers, kana, ideographs), not spaces or punctuation. Throws std::runtime_error
// when the segmenter cannot be built (ICU's data is missing).
std::vector<TextRange> wordRanges(std::string_view text, std::string_view locale);

// The scalars of `text` that cleaning keeps, in order: the apostrophe U+0027 and every
// letter, mark and number (general categories L*, M*, N*).
std::string cleanedText(std::string_view text);

// Whether the character `character` is a word character: one of its scalars is kept
// by cleaning.
bool isWordCharacter(std::string_view character);

// Whether the character `character` is whitespace: its first scalar has the Unicode
// White_Space property.
bool isWhitespaceCharacter(std::string_view character);

// Whether `text` holds an ideograph: a scalar in U+3400–4DBF, U+4E00–9FFF,
// U+F900–FAFF, U+20000–2A6DF or U+2A700–2CEAF.
bool containsIdeograph(std::string_view text);

// `text` with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string validUtf8(std::string_view text);

}  // namespace word_slots
