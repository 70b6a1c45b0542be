// Rank-ordered pair merging, the core of byte-level BPE encoding. Pure functions over
// a read-only rank table; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "audio_common/bulk_arena.h"

namespace audio_common {

// Hash for string-keyed maps that are searched with std::string_view.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Merge ranks keyed by "<left> <right>" (the two symbols and one space); a lower rank
// merges first. The map does not own the key texts.
using MergeRanks = ArenaMap<std::string_view, int64_t, StringHash, std::equal_to<>>;

// Splits `text` into its code points and merges adjacent symbols: repeatedly pick the
// adjacent pair with the smallest rank (the leftmost on a tie) and merge, in one
// left-to-right pass without overlap, every adjacent occurrence of that same pair;
// stop when no adjacent pair has a rank. Replaces `symbols` with the final symbols,
// views into `text`. Runs in O(n log n) for n code points.
// REQUIRES: `text` is valid UTF-8 in which every code point is a whole character
// (true of byte-mapped text); text.size() < 2^31.
void mergeByRank(std::string_view text, const MergeRanks& ranks, std::vector<std::string_view>& symbols);

}  // namespace audio_common
