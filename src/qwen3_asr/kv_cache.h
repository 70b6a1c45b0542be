// The text decoder's key/value cache: one LayerCache per decoder layer, each holding the
// keys and values of the positions processed so far, [B, kvHeads, T, headDim] (keys after
// their norm and rotation).
//
// A cache is a value: every decoder call takes the previous list and returns a new one,
// and an older list stays valid and unchanged. Growing by concatenation would copy a
// layer's whole keys and values at every token, so instead successive entries share one
// growable buffer per layer: an entry covers the buffer's first T positions, and
// appending writes behind them in place. Only when an entry that is no longer the newest
// is extended again (two continuations of one prefix) is its part copied into a buffer of
// its own. This departs from plain concatenation for speed only; what each entry holds is
// the same. Not thread-safe: entries sharing a buffer must be used from one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tensor/array.h"

namespace qwen3_asr {

class LayerCache {
 public:
  // An empty entry (T = 0).
  LayerCache() = default;

  // Positions held (T).
  int64_t length() const { return length_; }
  // Batch size, key/value heads and head width; 0 while empty.
  int64_t batch() const;
  int64_t heads() const;
  int64_t headDim() const;

  // A new entry holding this entry's positions followed by k and v [B, kvHeads, L,
  // headDim] (any float dtype, kept in the storageDtype of the first ones appended to the
  // buffer). Throws std::invalid_argument when their shapes disagree with each other or
  // with the positions held. Const like reserved().
  LayerCache appended(const tensor::Array& k, const tensor::Array& v) const;

  // appended(k, v) in two steps, for callers that compute k and v straight into the
  // buffers or on several threads: reserved() gives the new entry of `added` more
  // positions (for keys and values [batch, heads, added, headDim] of dtype `incoming`)
  // without their keys and values; the caller fills them, through writeNewest or directly
  // into positions [length() - added, length()) of its buffers, before anything reads them.
  // Throws std::invalid_argument as appended does. Const: no entry's positions change; the
  // shared buffer only notes that the new entry, no longer this one, may grow in place.
  // REQUIRES: batch, heads, added and headDim >= 0; `incoming` is a float dtype.
  LayerCache reserved(int64_t batch, int64_t heads, int64_t added, int64_t headDim,
                      tensor::Dtype incoming) const;
  // Writes heads [firstHead, lastHead) of k and v [batch, heads, added, headDim] as this
  // entry's newest positions; threads may write disjoint heads at once, and k and v in the
  // buffers' dtype are not copied first. Copies of this entry see the written positions.
  // REQUIRES: this entry came from reserved() with these batch, heads, added and headDim;
  // k and v have a float dtype; 0 <= firstHead <= lastHead <= heads.
  void writeNewest(const tensor::Array& k, const tensor::Array& v, int64_t firstHead,
                   int64_t lastHead);

  // An entry holding this entry's first `length` positions, sharing its buffer (extending
  // it copies them, as for any entry that is no longer the newest): a kept prefix of a
  // prompt, or a cache cut back after positions that turned out not to be wanted.
  // REQUIRES: 0 <= length <= length().
  LayerCache prefix(int64_t length) const;

  // The buffers [B, kvHeads, capacity, headDim] whose first length() positions are this
  // entry's keys and values (for attention kernels that read a prefix).
  const tensor::Array& keyBuffer() const;
  const tensor::Array& valueBuffer() const;
  // Copies of the keys and values, [B, kvHeads, T, headDim] in the stored dtype.
  tensor::Array keys() const;
  tensor::Array values() const;

  // The dtype a new buffer keeps keys and values of `incoming` dtype in: bfloat16 ones as
  // they are (exactly, at half the bytes a step reads), every other one as float32.
  static tensor::Dtype storageDtype(tensor::Dtype incoming);

  // Entries of the same length and shape stacked along the batch axis, in order.
  static LayerCache concatenateBatch(const std::vector<LayerCache>& entries);

 private:
  struct Storage {
    tensor::Array keys, values;  // [B, kvHeads, capacity, headDim]
    int64_t used = 0;            // positions written, by the newest entry
  };
  LayerCache(std::shared_ptr<Storage> storage, int64_t length, int64_t newest);

  // Stops the process unless k and v fit writeNewest's contract.
  void checkNewest(const tensor::Array& k, const tensor::Array& v, int64_t firstHead,
                   int64_t lastHead) const;

  std::shared_ptr<Storage> storage_;
  int64_t length_ = 0;
  int64_t newest_ = 0;  // the positions at the end that reserved() added, for writeNewest
};

// One entry per decoder layer, in layer order.
using KVCache = std::vector<LayerCache>;

// Every entry's prefix(length). REQUIRES: length <= each entry's length().
KVCache cachePrefix(const KVCache& cache, int64_t length);

}  // namespace qwen3_asr
