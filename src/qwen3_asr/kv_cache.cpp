/*
 * Keeps a decoder layer's keys and values in reference-counted storage, where an entry is little
 * more than a length over a buffer that other entries may share. Extending goes through
 * reserved(), which compares the storage's used count with the entry's own length to choose
 * between growing in place and copying into a larger buffer. writeNewest() then fills the reserved
 * tail, and appended() runs the two in that order. Older entries stay intact because writes land
 * only behind the positions they cover.
 */
#include "qwen3_asr/kv_cache.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "model_common/contract.h"
#include "tensor/ops.h"

namespace qwen3_asr {
namespace {

using tensor::Array;
using tensor::Shape;

// Copies positions [0, count) of rows [firstRow, firstRow + rows) of `from` (capacity
// fromCapacity) to positions [at, at + count) of the same rows of `to` (capacity
// toCapacity), both [rows, capacity, headDim] of the same dtype (a row is a batch entry's
// head).
void copyPositions(const Array& from, int64_t fromCapacity, Array& to, int64_t toCapacity,
                   int64_t firstRow, int64_t rows, int64_t at, int64_t count, int64_t headDim) {
  const auto element = tensor::size_of(to.dtype());
  const auto* source = static_cast<const char*>(from.raw_data());
  auto* target = static_cast<char*>(to.raw_data());
  for (int64_t r = firstRow; r < firstRow + rows; ++r) {
    // Rows lie a whole capacity apart, so source and target need different strides when their
    // capacities differ. With headDim 4, toCapacity 64, r 2 and at 3, the target offset is (2 * 64
    // + 3) * 4 = 524 elements.
    std::memcpy(target + static_cast<size_t>((r * toCapacity + at) * headDim) * element,
                source + static_cast<size_t>(r * fromCapacity * headDim) * element,
                static_cast<size_t>(count * headDim) * element);
  }
}

// Room for the positions needed and as many again, so that appending one token at a time
// copies the whole cache only now and then.
int64_t grownCapacity(int64_t needed) { return std::max<int64_t>(2 * needed, 64); }

}  // namespace

tensor::Dtype LayerCache::storageDtype(tensor::Dtype incoming) {
  return incoming == tensor::bfloat16 ? tensor::bfloat16 : tensor::float32;
}

LayerCache::LayerCache(std::shared_ptr<Storage> storage, int64_t length, int64_t newest)
    : storage_(std::move(storage)), length_(length), newest_(newest) {}

// Shapes are read from the key buffer, whose axis 2 is the capacity; the number of positions held
// is length_ instead.
int64_t LayerCache::batch() const { return storage_ ? storage_->keys.shape(0) : 0; }
int64_t LayerCache::heads() const { return storage_ ? storage_->keys.shape(1) : 0; }
int64_t LayerCache::headDim() const { return storage_ ? storage_->keys.shape(3) : 0; }

// Length 0 drops the storage, so the result can be extended with any batch, heads and width.
// Otherwise newest_ becomes 0, so writeNewest() accepts no positions for the result. Cutting an
// entry of 5 to 3 leaves used at 5, and that mismatch makes the next reserved() copy the 3
// positions.
LayerCache LayerCache::prefix(int64_t length) const {
  if (length < 0 || length > length_) {
    model_common::stopOnContractViolation("[LayerCache::prefix] " + std::to_string(length) +
                                          " positions of an entry of " + std::to_string(length_));
  }
  return length == 0 ? LayerCache() : LayerCache(storage_, length, 0);
}

KVCache cachePrefix(const KVCache& cache, int64_t length) {
  KVCache out;
  out.reserve(cache.size());
  // Copies no keys or values: the new list shares the old buffers. Each entry checks the length
  // against its own.
  for (const LayerCache& entry : cache) out.push_back(entry.prefix(length));
  return out;
}

// The reference points into the shared storage, so it is valid only while some entry still holds
// that storage. Axis 2 spans the capacity, and readers must stop at length().
const Array& LayerCache::keyBuffer() const {
  if (!storage_) throw std::logic_error("[LayerCache] an empty entry has no buffer");
  return storage_->keys;
}

const Array& LayerCache::valueBuffer() const {
  if (!storage_) throw std::logic_error("[LayerCache] an empty entry has no buffer");
  return storage_->values;
}

LayerCache LayerCache::reserved(int64_t batch, int64_t heads, int64_t added, int64_t headDim,
                               tensor::Dtype incoming) const {
  if (batch < 0 || heads < 0 || added < 0 || headDim < 0 || !tensor::is_floating_point(incoming)) {
    model_common::stopOnContractViolation(
        "[LayerCache::reserved] sizes must not be negative and keys and values must be floats: " +
        std::to_string(batch) + " x " + std::to_string(heads) + " heads of width " +
        std::to_string(headDim) + ", " + std::to_string(added) + " positions of " +
        std::string(tensor::dtype_name(incoming)));
  }
  // An empty entry has no shape to agree with, so it takes whatever sizes the first call brings.
  if (storage_ &&
      (batch != this->batch() || heads != this->heads() || headDim != this->headDim())) {
    throw std::invalid_argument("[LayerCache::reserved] " + std::to_string(batch) + " x " +
                                std::to_string(heads) + " heads of width " +
                                std::to_string(headDim) + " do not extend a cache of " +
                                std::to_string(this->batch()) + " x " +
                                std::to_string(this->heads()) + " heads of width " +
                                std::to_string(this->headDim()));
  }
  const int64_t needed = length_ + added;
  std::shared_ptr<Storage> storage = storage_;
  // Growing in place needs both conditions. If used differs from length_, the positions behind
  // this entry belong to another one, and writing there would change what that one holds. With
  // length 10, used 10 and capacity 64, one more position fits; once a sibling has raised used to
  // 11, this entry must copy.
  const bool inPlace = storage && storage->used == length_ && storage->keys.shape(2) >= needed;
  if (!inPlace) {
    // A buffer of its own: this entry's positions are copied over.
    const int64_t capacity = grownCapacity(needed);
    // A copied buffer keeps the dtype of the old one, whatever `incoming` is, because
    // copyPositions() moves raw bytes and cannot convert.
    const tensor::Dtype dtype = storage ? storage->keys.dtype() : storageDtype(incoming);
    auto fresh = std::make_shared<Storage>();
    fresh->keys = Array({batch, heads, capacity, headDim}, dtype);
    fresh->values = Array({batch, heads, capacity, headDim}, dtype);
    if (storage) {
      // Batch and heads are adjacent leading axes, so batch * heads consecutive rows cover them
      // both.
      const int64_t old = storage->keys.shape(2), rows = batch * heads;
      copyPositions(storage->keys, old, fresh->keys, capacity, 0, rows, 0, length_, headDim);
      copyPositions(storage->values, old, fresh->values, capacity, 0, rows, 0, length_, headDim);
    }
    storage = std::move(fresh);
  }
  // Claims the new positions before they are written. From here on, extending the old entry again
  // finds used ahead of its length and copies, unless `added` is 0.
  storage->used = needed;
  return LayerCache(std::move(storage), needed, added);
}

LayerCache LayerCache::appended(const Array& k, const Array& v) const {
  if (k.ndim() != 4 || k.shape() != v.shape() ||
      (storage_ && (k.shape(0) != batch() || k.shape(1) != heads() || k.shape(3) != headDim()))) {
    // A shape mismatch throws, while a dtype that is not a float passes this test and stops the
    // process in reserved() for keys or in checkNewest() for values.
    throw std::invalid_argument(
        "[LayerCache::appended] keys " + tensor::format_shape(k.shape()) + " and values " +
        tensor::format_shape(v.shape()) + " do not extend a cache of " + std::to_string(batch()) +
        " x " + std::to_string(heads()) + " heads of width " + std::to_string(headDim()));
  }
  const int64_t added = k.shape(2);
  // Only the keys' dtype picks that of a new buffer; values of another dtype are converted in
  // writeNewest().
  LayerCache next = reserved(k.shape(0), k.shape(1), added, k.shape(3), k.dtype());
  next.writeNewest(k, v, 0, k.shape(1));
  return next;
}

void LayerCache::checkNewest(const Array& k, const Array& v, int64_t firstHead,
                             int64_t lastHead) const {
  // Runs at every step of every layer: strings are made only for a message.
  const auto stop = [](const std::string& what) {
    model_common::stopOnContractViolation("[LayerCache::writeNewest] " + what);
  };
  if (!storage_) stop("an empty entry has no buffer");
  const auto reservedShape = [&](const Array& a) {
    // newest_ is 0 for an entry made by prefix(), so only arrays with no positions pass and shared
    // positions cannot be overwritten through it.
    return a.ndim() == 4 && a.shape(0) == batch() && a.shape(1) == heads() &&
           a.shape(2) == newest_ && a.shape(3) == headDim();
  };
  if (!reservedShape(k) || !reservedShape(v)) {
    stop("keys " + tensor::format_shape(k.shape()) + " and values " +
         tensor::format_shape(v.shape()) + " are not the " +
         tensor::format_shape(Shape{batch(), heads(), newest_, headDim()}) +
         " this entry reserved");
  }
  if (!tensor::is_floating_point(k.dtype()) || !tensor::is_floating_point(v.dtype())) {
    stop("keys and values must be floats, not " + std::string(tensor::dtype_name(k.dtype())) +
         " and " + std::string(tensor::dtype_name(v.dtype())));
  }
  if (firstHead < 0 || firstHead > lastHead || lastHead > heads()) {
    stop("heads [" + std::to_string(firstHead) + ", " + std::to_string(lastHead) +
         ") are not within [0, " + std::to_string(heads()) + ")");
  }
}

void LayerCache::writeNewest(const Array& k, const Array& v, int64_t firstHead, int64_t lastHead) {
  checkNewest(k, v, firstHead, lastHead);
  Storage& storage = *storage_;
  const int64_t heads = k.shape(1), added = k.shape(2), dim = k.shape(3);
  const int64_t capacity = storage.keys.shape(2);
  // No copies when they come in the buffer's dtype already (not even of the array handles,
  // which a decoding step would allocate once per layer).
  std::optional<Array> keyCopy, valueCopy;
  // The conversion covers the whole array, even when the call writes only some of the heads.
  if (k.dtype() != storage.keys.dtype()) keyCopy = tensor::astype(k, storage.keys.dtype());
  if (v.dtype() != storage.values.dtype()) valueCopy = tensor::astype(v, storage.values.dtype());
  const Array& keys = keyCopy ? *keyCopy : k;
  const Array& values = valueCopy ? *valueCopy : v;
  for (int64_t b = 0; b < k.shape(0); ++b) {
    // With 8 heads, batch entry 1 and heads [2, 4), this gives first = 10 and rows = 2. Calls with
    // disjoint head ranges therefore touch separate rows.
    const int64_t first = b * heads + firstHead, rows = lastHead - firstHead;
    // The incoming array has no spare room, so its capacity is `added`. Its rows are numbered like
    // the buffer's, which is why one `first` serves both sides.
    copyPositions(keys, added, storage.keys, capacity, first, rows, length_ - added, added, dim);
    copyPositions(values, added, storage.values, capacity, first, rows, length_ - added, added,
                  dim);
  }
}

Array LayerCache::keys() const {
  // This placeholder has one axis, not the four that appended() requires.
  if (!storage_) return Array({0}, tensor::float32);
  return tensor::slice_axis(storage_->keys, 2, 0, length_);
}

Array LayerCache::values() const {
  if (!storage_) return Array({0}, tensor::float32);
  return tensor::slice_axis(storage_->values, 2, 0, length_);
}

// keys() and values() leave out spare capacity, so entries of equal length stack even if their
// buffers differ in capacity. Starting from an empty entry gives the result a buffer of its own.
LayerCache LayerCache::concatenateBatch(const std::vector<LayerCache>& entries) {
  std::vector<Array> keys, values;
  for (const LayerCache& e : entries) {
    keys.push_back(e.keys());
    values.push_back(e.values());
  }
  return LayerCache().appended(tensor::concatenate(keys, 0), tensor::concatenate(values, 0));
}

}  // namespace qwen3_asr
