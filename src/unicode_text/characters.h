// User-perceived characters (extended grapheme clusters) and canonical equivalence, by
// ICU. Stateless for the caller (each thread keeps its own break iterator); safe to call
// from any thread. Throws std::runtime_error when ICU cannot load its data.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace unicode_text {

// The user-perceived characters of `text`, in order; a CR LF pair is one character, and
// each maximal ill-formed part is a character of its own. REQUIRES: text.size() < 2^31.
std::vector<std::string_view> userCharacters(std::string_view text);

// Cuts `text` into pieces before every user-perceived character that is exactly a space,
// LF or TAB (so each such character begins the next piece); other text, including a CR LF
// pair and a space that carries a combining mark, stays inside its piece. The pieces
// cover `text` exactly; empty text gives no pieces.
std::vector<std::string_view> splitBeforeBlanks(std::string_view text);

// The number of user-perceived characters in the text after repairUTF8.
int64_t graphemeCount(std::string_view utf8);

// True when the two texts are canonically equivalent (equal after canonical
// decomposition and reordering), e.g. "e\u0301" and "\u00e9". Ill-formed UTF-8 is
// repaired first.
bool canonicallyEqual(std::string_view a, std::string_view b);

}  // namespace unicode_text
