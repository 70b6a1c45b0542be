#include "qwen3_asr/kv_cache.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "tensor/ops.h"

namespace qwen3_asr {
namespace {

using tensor::Array;

// Copies positions [0, count) of every (batch, head) row of `from` (capacity fromCapacity)
// to positions [at, at + count) of `to` (capacity toCapacity), both [rows, capacity,
// headDim] of the same dtype.
void copyPositions(const Array& from, int64_t fromCapacity, Array& to, int64_t toCapacity,
                   int64_t rows, int64_t at, int64_t count, int64_t headDim) {
  const auto element = tensor::size_of(to.dtype());
  const auto* source = static_cast<const char*>(from.raw_data());
  auto* target = static_cast<char*>(to.raw_data());
  for (int64_t r = 0; r < rows; ++r) {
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

LayerCache::LayerCache(std::shared_ptr<Storage> storage, int64_t length)
    : storage_(std::move(storage)), length_(length) {}

int64_t LayerCache::batch() const { return storage_ ? storage_->keys.shape(0) : 0; }
int64_t LayerCache::heads() const { return storage_ ? storage_->keys.shape(1) : 0; }
int64_t LayerCache::headDim() const { return storage_ ? storage_->keys.shape(3) : 0; }

const Array& LayerCache::keyBuffer() const {
  if (!storage_) throw std::logic_error("[LayerCache] an empty entry has no buffer");
  return storage_->keys;
}

const Array& LayerCache::valueBuffer() const {
  if (!storage_) throw std::logic_error("[LayerCache] an empty entry has no buffer");
  return storage_->values;
}

LayerCache LayerCache::appended(const Array& k, const Array& v) const {
  if (k.ndim() != 4 || k.shape() != v.shape() ||
      (storage_ && (k.shape(0) != batch() || k.shape(1) != heads() || k.shape(3) != headDim()))) {
    throw std::invalid_argument(
        "[LayerCache::appended] keys " + tensor::format_shape(k.shape()) + " and values " +
        tensor::format_shape(v.shape()) + " do not extend a cache of " + std::to_string(batch()) +
        " x " + std::to_string(heads()) + " heads of width " + std::to_string(headDim()));
  }
  const int64_t rows = k.shape(0) * k.shape(1), added = k.shape(2), dim = k.shape(3);
  const int64_t needed = length_ + added;
  std::shared_ptr<Storage> storage = storage_;
  const bool inPlace = storage && storage->used == length_ && storage->keys.shape(2) >= needed;
  if (!inPlace) {
    // A buffer of its own: this entry's positions are copied over.
    const int64_t capacity = grownCapacity(needed);
    const tensor::Dtype dtype = storage ? storage->keys.dtype() : storageDtype(k.dtype());
    auto fresh = std::make_shared<Storage>();
    fresh->keys = Array({k.shape(0), k.shape(1), capacity, dim}, dtype);
    fresh->values = Array({k.shape(0), k.shape(1), capacity, dim}, dtype);
    if (storage) {
      const int64_t old = storage->keys.shape(2);
      copyPositions(storage->keys, old, fresh->keys, capacity, rows, 0, length_, dim);
      copyPositions(storage->values, old, fresh->values, capacity, rows, 0, length_, dim);
    }
    storage = std::move(fresh);
  }
  const int64_t capacity = storage->keys.shape(2);
  const tensor::Dtype dtype = storage->keys.dtype();
  copyPositions(tensor::astype(k, dtype), added, storage->keys, capacity, rows, length_, added,
                dim);
  copyPositions(tensor::astype(v, dtype), added, storage->values, capacity, rows, length_, added,
                dim);
  storage->used = needed;
  return LayerCache(std::move(storage), needed);
}

Array LayerCache::keys() const {
  if (!storage_) return Array({0}, tensor::float32);
  return tensor::slice_axis(storage_->keys, 2, 0, length_);
}

Array LayerCache::values() const {
  if (!storage_) return Array({0}, tensor::float32);
  return tensor::slice_axis(storage_->values, 2, 0, length_);
}

LayerCache LayerCache::concatenateBatch(const std::vector<LayerCache>& entries) {
  std::vector<Array> keys, values;
  for (const LayerCache& e : entries) {
    keys.push_back(e.keys());
    values.push_back(e.values());
  }
  return LayerCache().appended(tensor::concatenate(keys, 0), tensor::concatenate(values, 0));
}

}  // namespace qwen3_asr
