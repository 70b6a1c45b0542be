// Small UTF-8 helpers for tokenizer text: code-point reading, repair of invalid
// sequences, trimming of horizontal blanks, and the two ways of cutting text into
// characters that encoding needs. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace audio_common {

// Reads the code point at byte `pos` of `text` and advances `pos` past it. Returns a
// negative value for an invalid sequence, after skipping its maximal invalid part.
// REQUIRES: pos < text.size().
int32_t nextCodePoint(std::string_view text, size_t& pos);

// The offset of the first byte of the first invalid sequence in `bytes`, or
// bytes.size() when all of it is valid UTF-8.
size_t findInvalidUtf8(std::string_view bytes);

// `bytes` unchanged when it is valid UTF-8; otherwise a copy in which each maximal
// invalid part is replaced by U+FFFD (the Unicode-recommended practice).
std::string toValidUtf8(std::string_view bytes);

// `text` without leading and trailing tabs and space separators (general category
// Zs: space, no-break space, ...). Newlines are kept.
std::string_view trimBlanks(std::string_view text);

// The user-perceived characters (extended grapheme clusters) of `text`, in order.
// A CR LF pair is one character. REQUIRES: text.size() < 2^31.
std::vector<std::string_view> userCharacters(std::string_view text);

// Cuts `text` into pieces before every character that is exactly a space, LF or TAB
// (so each such character begins the next piece); other text, including a CR LF pair
// and a space that carries a combining mark, stays inside its piece. The pieces
// cover `text` exactly; empty text gives no pieces.
std::vector<std::string_view> splitBeforeBlanks(std::string_view text);

}  // namespace audio_common
