// The two ways TextPreprocessor cuts a transcript into words (see
// text_preprocessor.h for when each serves). Stateless and thread-safe.
//
// REQUIRES for both: `text` is valid UTF-8 shorter than 2^31 bytes.
#pragma once

#include <string_view>
#include <vector>

#include "word_slots/text_preprocessor.h"

namespace word_slots {

// The words the dictionary word segmenter of `locale` finds, those without word
// characters skipped; each surface extends over the characters after the word that are
// neither whitespace nor word characters, up to the next word.
std::vector<WordPair> segmentWithWordTokenizer(std::string_view text, std::string_view locale);

// The words of the pieces between whitespace: one per piece without ideographs, and
// for a piece with ideographs one per ideograph and one per run of other text between
// them that has word characters. Text without word characters joins the piece's
// previous word, or prefixes the piece's first ideograph; a piece without words joins
// the previous word, or is dropped when there is none.
std::vector<WordPair> segmentAtWhitespace(std::string_view text);

}  // namespace word_slots
