// Audio for benchmarks and demos of generated models, which cannot hear: signals whose
// features vary as speech's do. Stateless and thread-safe.
#pragma once

#include <vector>

namespace qwen3_asr {

// `seconds` of 16 kHz mono samples: two harmonics (180 and 360 Hz) under a slow swell
// (peak 0.15), the same for the same length.
std::vector<float> voiceLikeSignal(double seconds);

}  // namespace qwen3_asr
