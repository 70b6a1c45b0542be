// Trimming UTF-8 text by character class. Pure functions; safe to call from any thread.
#pragma once

#include <string_view>

namespace unicode_text {

// Whitespace and newlines: general category Z, U+000A-U+000D and U+0085.
bool isWhitespaceOrNewline(char32_t scalar);

// Horizontal whitespace: general category Zs and the tab U+0009. Newlines are not.
bool isSpaceOrTab(char32_t scalar);

// `utf8` without the leading and trailing scalars for which `isTrimmed` holds.
// Trimming stops at an ill-formed sequence.
std::string_view trimmed(std::string_view utf8, bool (*isTrimmed)(char32_t));

}  // namespace unicode_text
