// Unicode text services shared by the session and the helper process: UTF-8
// repair, canonical equivalence and grapheme-cluster counting. Stateless;
// safe to call from any thread.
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

}  // namespace local_asr_core
