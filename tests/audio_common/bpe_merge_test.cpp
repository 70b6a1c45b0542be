// mergeByRank against the plain quadratic loop it replaces.
#include "audio_common/bpe_merge.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <set>

namespace audio_common {
namespace {

using Symbols = std::vector<std::string>;

// The literal algorithm: scan every adjacent pair for the smallest rank (leftmost on a
// tie), then merge every occurrence of that pair in one left-to-right pass.
Symbols referenceMerge(const Symbols& characters, const MergeRanks& ranks) {
  Symbols symbols = characters;
  while (symbols.size() >= 2) {
    int64_t best = std::numeric_limits<int64_t>::max();
    size_t bestIndex = symbols.size();
    for (size_t i = 0; i + 1 < symbols.size(); ++i) {
      auto it = ranks.find(std::string_view(symbols[i] + " " + symbols[i + 1]));
      if (it != ranks.end() && it->second < best) {
        best = it->second;
        bestIndex = i;
      }
    }
    if (bestIndex == symbols.size()) break;
    const std::string left = symbols[bestIndex], right = symbols[bestIndex + 1];
    Symbols next;
    for (size_t i = 0; i < symbols.size();) {
      if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
        next.push_back(left + right);
        i += 2;
      } else {
        next.push_back(symbols[i]);
        i += 1;
      }
    }
    symbols = next;
  }
  return symbols;
}

Symbols run(const std::string& text, const MergeRanks& ranks) {
  std::vector<std::string_view> views = {"stale"};
  mergeByRank(text, ranks, views);
  return Symbols(views.begin(), views.end());
}

Symbols characters(const std::string& ascii) {
  Symbols out;
  for (char c : ascii) out.emplace_back(1, c);
  return out;
}

TEST(MergeByRank, HandCases) {
  const MergeRanks ranks = {{"a a", 1}, {"b c", 2}, {"aa b", 3}, {"aa aa", 4}, {"x y", 9}, {"y z", 9}};
  const struct {
    std::string text;
    Symbols symbols;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"aaa", {"aa", "a"}},        // no overlap: the left pair wins
      {"aaaa", {"aaaa"}},          // both "a a" in one pass, then "aa aa"
      {"aabc", {"aa", "bc"}},      // "a a" (1), then "b c" (2) before "aa b" (3)
      {"bcaa", {"bc", "aa"}},
      {"ab", {"a", "b"}},          // no rank: no merge
      {"xyz", {"xy", "z"}},        // equal ranks: the leftmost
      {"\xC4\xA0\xC4\xA0", {"\xC4\xA0", "\xC4\xA0"}},  // two-byte characters stay whole
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.text, ranks), c.symbols) << c.text;
}

TEST(MergeByRank, MatchesReferenceOnRandomTables) {
  // Random texts over a small alphabet with random ranks, including ranks that merge a
  // pair before its parts exist and repeated pairs: every path of the merge loop.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    const std::string alphabet = "abcd";
    MergeRanks ranks;
    std::set<std::string> keys;  // owns the key texts
    std::vector<std::string> pieces = {"a", "b", "c", "d"};
    const int rules = 1 + static_cast<int>(rng() % 12);
    for (int r = 0; r < rules; ++r) {
      const std::string& left = pieces[rng() % pieces.size()];
      const std::string& right = pieces[rng() % pieces.size()];
      ranks[*keys.insert(left + " " + right).first] = static_cast<int64_t>(rng() % 8);  // ties on purpose
      pieces.push_back(left + right);
    }
    std::string text;
    const size_t length = rng() % 24;
    for (size_t i = 0; i < length; ++i) text += alphabet[rng() % alphabet.size()];
    EXPECT_EQ(run(text, ranks), referenceMerge(characters(text), ranks)) << text;
  }
}

}  // namespace
}  // namespace audio_common
