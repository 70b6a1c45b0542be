/*
 * Turns a 64-bit state into float arrays: the generator's integers become uniforms, which are
 * scaled or run through Box-Muller and then passed to array() in the requested dtype. normal and
 * uniform check their arguments, then give draw a fill function; draw runs it on a generator built
 * from the key or on the process-wide one. That process-wide state is shared with seed and
 * ScopedRandomState, and after start-up each access to it holds global_mutex.
 */
#include "tensor/random.h"

#include <cmath>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

namespace tensor::random {
namespace {

// splitmix64: a 64-bit state advanced by a constant; each output is a mix of the state.
struct Generator {
  // The whole position in the sequence, so saving and restoring this one word is enough to resume
  // it.
  uint64_t state;

  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }

  // Uniform in [0, 1) with 24 random bits (every float32 step of [0.5, 1)).
  float uniform01() { return static_cast<float>(next() >> 40) * 0x1p-24f; }
};

std::mutex global_mutex;
// Starts from a system-random seed, so unseeded draws differ between runs.
Generator global_generator{(uint64_t{std::random_device{}()} << 32) | std::random_device{}()};

// Fills count values from fill(generator) using either the key's generator or the
// process-wide one.
template <class Fill>
std::vector<float> draw(int64_t count, const std::optional<Array>& key, Fill fill) {
  std::vector<float> values(static_cast<size_t>(count));
  if (key) {
    if (key->dtype() != Dtype::uint32 || key->shape() != Shape{2}) {
      throw std::invalid_argument("[random] a key must be a uint32 array of shape [2], got " +
                                  std::string(dtype_name(key->dtype())) + " " +
                                  format_shape(key->shape()));
    }
    // Undoes the split made by key(): words {1, 2} give the state 2^32 + 2. The generator is
    // local, so a key is not used up: the same key repeats its values, and they equal the first
    // draw after seed() with the same number.
    const uint32_t* words = key->data<uint32_t>();
    Generator generator{(uint64_t{words[0]} << 32) | words[1]};
    fill(generator, values);
  } else {
    // Held for the whole fill, so one call takes an unbroken run of the sequence.
    std::lock_guard lock(global_mutex);
    fill(global_generator, values);
  }
  return values;
}

void require_float_dtype(const char* op, Dtype dtype) {
  if (!is_floating_point(dtype)) {
    throw std::invalid_argument(std::string("[") + op + "] needs a float dtype, got " +
                                std::string(dtype_name(dtype)));
  }
}

}  // namespace

void seed(uint64_t seed) {
  std::lock_guard lock(global_mutex);
  global_generator = Generator{seed};
}

Array key(uint64_t seed) {
  return array(
      std::vector<uint32_t>{static_cast<uint32_t>(seed >> 32), static_cast<uint32_t>(seed)}, {2});
}

Array normal(const Shape& shape, Dtype dtype, float mean, float std,
             const std::optional<Array>& key) {
  // Checked before drawing, so a refused call does not advance the process-wide generator.
  require_float_dtype("random::normal", dtype);
  std::vector<float> values =
      draw(shape_size(shape), key, [&](Generator& generator, std::vector<float>& out) {
        // Box-Muller: two uniforms give two independent standard normals.
        for (size_t i = 0; i < out.size(); i += 2) {
          const float u1 = 1.0f - generator.uniform01();  // (0, 1]: log stays finite
          const float u2 = generator.uniform01();
          // u1 = 1 gives radius 0 and the smallest u1, 2^-24, gives about 5.77, so no value lies
          // further than that many standard deviations from the mean.
          const float radius = std::sqrt(-2.0f * std::log(u1));
          const float angle = 6.28318530717958648f * u2;
          out[i] = mean + std * radius * std::cos(angle);
          // For an odd count the last sine value is dropped: 3 values still use 4 uniforms.
          if (i + 1 < out.size()) out[i + 1] = mean + std * radius * std::sin(angle);
        }
      });
  return array(values, shape, dtype);
}

Array uniform(float low, float high, const Shape& shape, Dtype dtype,
              const std::optional<Array>& key) {
  require_float_dtype("random::uniform", dtype);
  // Written as a negation so that a NaN bound is refused too; finite equal bounds pass and fill
  // the array with low.
  if (!(low <= high)) {
    throw std::invalid_argument("[random::uniform] low " + std::to_string(low) + " is above high " +
                                std::to_string(high));
  }
  std::vector<float> values =
      draw(shape_size(shape), key, [&](Generator& generator, std::vector<float>& out) {
        for (float& v : out) v = low + (high - low) * generator.uniform01();
      });
  return array(values, shape, dtype);
}

ScopedRandomState::ScopedRandomState(uint64_t seed) {
  // One lock covers both the save and the swap, so no other thread's draw can fall between them
  // and be lost.
  std::lock_guard lock(global_mutex);
  saved_state_ = global_generator.state;
  global_generator = Generator{seed};
}

ScopedRandomState::~ScopedRandomState() {
  std::lock_guard lock(global_mutex);
  // Also undoes a seed() call made while the scope was alive.
  global_generator.state = saved_state_;
}

}  // namespace tensor::random
