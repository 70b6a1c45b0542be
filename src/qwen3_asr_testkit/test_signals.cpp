#include "qwen3_asr_testkit/test_signals.h"

#include <cmath>
#include <cstddef>

namespace qwen3_asr {

std::vector<float> voiceLikeSignal(double seconds) {
  std::vector<float> s(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < s.size(); ++i) {
    const double t = double(i) / 16000;
    // The swell factor runs between 0 and 2, about every 2.1 seconds.
    s[i] = static_cast<float>(0.05 * (1 + std::sin(t * 3)) *
                              (std::sin(t * 2 * M_PI * 180) + 0.5 * std::sin(t * 2 * M_PI * 360)));
  }
  return s;
}

}  // namespace qwen3_asr
