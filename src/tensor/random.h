// Random arrays from a seedable generator. Without an explicit key, values come from one
// process-wide generator guarded by a mutex (thread-safe; concurrent callers interleave
// their draws). With a key, values depend only on the key and the requested shape. The
// generator is the project's own (splitmix64 with Box-Muller normals), so a seed gives
// the same values on every platform.
#pragma once

#include <cstdint>
#include <optional>

#include "tensor/array.h"

namespace tensor::random {

// Restarts the process-wide generator from seed (at start-up it has a system-random seed).
void seed(uint64_t seed);

// A key (uint32 [2]: the seed's high and low words) for reproducible draws.
Array key(uint64_t seed);

// Normally distributed values with the given mean and standard deviation, rounded to dtype.
// REQUIRES: a float dtype; a key, when given, made by key().
Array normal(const Shape& shape, Dtype dtype = Dtype::float32, float mean = 0.0f, float std = 1.0f,
             const std::optional<Array>& key = std::nullopt);

// Uniformly distributed values in [low, high), rounded to dtype (rounding may reach high).
Array uniform(float low, float high, const Shape& shape, Dtype dtype = Dtype::float32,
              const std::optional<Array>& key = std::nullopt);

// While alive, the process-wide generator is a fresh one started from seed; the previous
// generator, with its position, comes back on destruction. Scopes must nest (destroy in
// reverse order of creation); the swap is seen by every thread.
class ScopedRandomState {
 public:
  explicit ScopedRandomState(uint64_t seed = 0);
  ~ScopedRandomState();
  ScopedRandomState(const ScopedRandomState&) = delete;
  ScopedRandomState& operator=(const ScopedRandomState&) = delete;

 private:
  uint64_t saved_state_;
};

}  // namespace tensor::random
