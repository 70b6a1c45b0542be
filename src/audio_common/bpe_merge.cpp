#include "audio_common/bpe_merge.h"

#include <algorithm>
#include <limits>
#include <queue>

#include "unicode_text/utf8.h"

namespace audio_common {
namespace {

// The symbols as a doubly linked list over an array. A merge grows the left symbol and
// unlinks the right one, so a symbol index names the same starting position forever.
struct Symbols {
  std::vector<uint32_t> start, length;
  std::vector<int32_t> prev, next;  // -1 at the ends
  std::vector<bool> alive;

  std::string_view view(std::string_view text, int32_t i) const { return text.substr(start[i], length[i]); }
};

// A candidate merge of symbol `left` with its neighbour `right`, valid while both
// still have the lengths they had when the candidate was made.
struct Candidate {
  int64_t rank;
  int32_t left, right;
  uint32_t leftLength, rightLength;

  // Lowest rank first; for one rank (one pair of texts), leftmost first.
  bool operator>(const Candidate& o) const {
    return rank != o.rank ? rank > o.rank : left > o.left;
  }
};

// Working state of one merge; reused across calls on one thread.
class Merger {
 public:
  // Starts over with the code points of `text` as the symbols.
  void reset(std::string_view text, const MergeRanks& ranks) {
    text_ = text;
    ranks_ = &ranks;
    s_.start.clear();
    s_.length.clear();
    s_.prev.clear();
    s_.next.clear();
    s_.alive.clear();
    queue_ = {};
    for (size_t pos = 0; pos < text.size();) {
      const size_t begin = pos;
      unicode_text::nextCodePoint(text, pos);
      const auto i = static_cast<int32_t>(s_.start.size());
      s_.start.push_back(static_cast<uint32_t>(begin));
      s_.length.push_back(static_cast<uint32_t>(pos - begin));
      s_.prev.push_back(i - 1);
      s_.next.push_back(-1);
      s_.alive.push_back(true);
      if (i > 0) s_.next[i - 1] = i;
    }
    for (int32_t i = 0; i + 1 < static_cast<int32_t>(s_.start.size()); ++i) offer(i, i + 1);
  }

  // Merges until no adjacent pair has a rank; replaces `out` with the symbols.
  void run(std::vector<std::string_view>& out) {
    while (!queue_.empty()) {
      // The live candidates of the smallest rank, left to right. Ranks read from a
      // merges file name one pair each; a hand-made table may give several pairs one
      // rank, and then only the leftmost pair merges in this round.
      const int64_t rank = queue_.top().rank;
      round_.clear();
      while (!queue_.empty() && queue_.top().rank == rank) {
        if (isLive(queue_.top())) round_.push_back(queue_.top());
        queue_.pop();
      }
      if (round_.empty()) continue;
      const std::string_view left = s_.view(text_, round_.front().left);
      const std::string_view right = s_.view(text_, round_.front().right);
      // Merging one occurrence kills a candidate that overlaps it; isLive skips those.
      merged_.clear();
      for (const Candidate& c : round_) {
        if (!isLive(c)) continue;
        if (s_.view(text_, c.left) == left && s_.view(text_, c.right) == right) {
          merge(c.left, c.right);
          merged_.push_back(c.left);
        } else {
          deferred_.push_back(c);
        }
      }
      for (const Candidate& c : deferred_) {
        if (isLive(c)) queue_.push(c);
      }
      deferred_.clear();
      for (int32_t i : merged_) {
        if (!s_.alive[i]) continue;
        if (s_.prev[i] >= 0) offer(s_.prev[i], i);
        if (s_.next[i] >= 0) offer(i, s_.next[i]);
      }
    }
    out.clear();
    for (int32_t i = s_.start.empty() ? -1 : 0; i >= 0; i = s_.next[i]) out.push_back(s_.view(text_, i));
  }

 private:
  bool isLive(const Candidate& c) const {
    return s_.alive[c.left] && s_.alive[c.right] && s_.next[c.left] == c.right &&
           s_.length[c.left] == c.leftLength && s_.length[c.right] == c.rightLength;
  }

  void offer(int32_t left, int32_t right) {
    key_.assign(s_.view(text_, left)).append(" ").append(s_.view(text_, right));
    auto it = ranks_->find(std::string_view(key_));
    // A rank of the largest int64 never wins: the search for the best starts there.
    if (it == ranks_->end() || it->second == std::numeric_limits<int64_t>::max()) return;
    queue_.push({it->second, left, right, s_.length[left], s_.length[right]});
  }

  void merge(int32_t left, int32_t right) {
    s_.length[left] += s_.length[right];
    s_.alive[right] = false;
    s_.next[left] = s_.next[right];
    if (s_.next[right] >= 0) s_.prev[s_.next[right]] = left;
  }

  std::string_view text_;
  const MergeRanks* ranks_ = nullptr;
  Symbols s_;
  std::string key_;
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue_;
  std::vector<Candidate> round_, deferred_;  // per-round scratch
  std::vector<int32_t> merged_;
};

}  // namespace

void mergeByRank(std::string_view text, const MergeRanks& ranks, std::vector<std::string_view>& symbols) {
  thread_local Merger merger;  // keeps its buffers from piece to piece
  merger.reset(text, ranks);
  merger.run(symbols);
}

}  // namespace audio_common
