// Unicode text services shared by the session and the helper process: UTF-8
// repair, canonical equivalence, grapheme-cluster counting and trimming by
// character class. Stateless; safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace local_asr_core {

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD (one
// replacement per maximal ill-formed subpart); valid input comes back unchanged.
std::string repairUTF8(std::string_view bytes);

// True when the two texts are canonically equivalent (equal after canonical
// decomposition and reordering), e.g. "e\u0301" and "\u00e9". Ill-formed UTF-8
// is repaired first.
bool canonicallyEqual(std::string_view a, std::string_view b);

// The number of extended grapheme clusters (user-perceived characters) in the
// text. Ill-formed UTF-8 is repaired first.
int64_t graphemeCount(std::string_view utf8);

// Whitespace and newlines: general category Z, U+000A-U+000D and U+0085.
bool isWhitespaceOrNewline(char32_t scalar);

// Horizontal whitespace: general category Zs and the tab U+0009.
bool isSpaceOrTab(char32_t scalar);

// `utf8` without the leading and trailing scalars for which `isTrimmed` holds.
// Trimming stops at an ill-formed sequence.
std::string_view trimmed(std::string_view utf8, bool (*isTrimmed)(char32_t));

}  // namespace local_asr_core
