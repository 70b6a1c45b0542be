// Word slots for forced alignment: a known transcript split into words in a way that
// suits its language, each word cleaned down to its letters, marks, numbers and
// apostrophes, tokenized, and followed by two timestamp slots. An aligner feeds the
// slotted tokens to the text decoder and reads each word's start and end time at its
// two slots. Stateless and thread-safe.
//
// Segmentation, by language (compared in lower case, first match wins):
//   - Japanese, Korean, Thai, Lao, Khmer, Burmese, Tibetan: a dictionary word
//     segmenter; punctuation written right after a word joins that word's surface.
//   - anything else (Chinese and the languages written with spaces): pieces between
//     whitespace; a piece holding ideographs gives one word per ideograph and one per
//     run of other word characters between them, its punctuation joining the word
//     before it (or, at the piece's start, the first ideograph). A piece without any
//     word character joins the previous word, or is dropped at the start of the text.
// Text that is not UTF-8 is read with U+FFFD in place of each bad byte sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_common/model_interfaces.h"

namespace word_slots {

// One word of a transcript.
struct WordPair {
  std::string surface;  // as written, with the punctuation that joined it
  std::string cleaned;  // its letters, marks, numbers and apostrophes; never empty

  bool operator==(const WordPair&) const = default;
};

// Tokens with two timestamp slots after every word.
struct SlottedText {
  // Each word's tokens followed by timestampTokenId twice.
  std::vector<int64_t> tokenIds;
  // Two indices into tokenIds per word, in word order: its first and its second slot.
  std::vector<int64_t> timestampPositions;
  // The surface of each word that got slots, in order; a word whose cleaned form has
  // no tokens is appended to the word before it (dropped when there is none).
  std::vector<std::string> words;

  bool operator==(const SlottedText&) const = default;
};

class TextPreprocessor {
 public:
  // The token id of a timestamp slot.
  static constexpr int64_t timestampTokenId = 151705;

  // The locale of the dictionary word segmenter for `language` (a name such as
  // "Japanese" or a code such as "ja", in any case), or nullopt when the text is
  // segmented at whitespace.
  static std::optional<std::string_view> wordTokenizerLocale(std::string_view language);

  // The words of UTF-8 `text` in `language`, in order.
  // REQUIRES: text.size() < 2^31.
  static std::vector<WordPair> segmentWords(std::string_view text, std::string_view language);

  // The slotted tokens of `text`'s words; only tokenizer.encode() is used. Empty text,
  // or text without word characters, gives three empty lists.
  // REQUIRES: text.size() < 2^31.
  static SlottedText prepareForAlignment(std::string_view text,
                                         const audio_common::TokenizerProtocol& tokenizer,
                                         std::string_view language);
};

}  // namespace word_slots
