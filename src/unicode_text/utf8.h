// UTF-8 at the byte level: reading code points, finding ill-formed sequences and
// repairing them. Pure functions; safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace unicode_text {

// Reads the code point at byte `pos` of `text` and advances `pos` past it. Returns a
// negative value for an ill-formed sequence, after skipping its maximal ill-formed part.
// REQUIRES: pos < text.size().
int32_t nextCodePoint(std::string_view text, size_t& pos);

// The offset of the first byte of the first ill-formed sequence in `bytes`, or
// bytes.size() when all of it is well-formed UTF-8.
size_t findInvalidUTF8(std::string_view bytes);

// `bytes` with every maximal ill-formed subpart replaced by U+FFFD (the
// Unicode-recommended practice); well-formed input comes back unchanged.
std::string repairUTF8(std::string_view bytes);

}  // namespace unicode_text
