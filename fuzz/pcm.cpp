// Any bytes as a `pcm` payload: strict base64 gives len / 4 * 3 bytes less padding,
// half of them as samples in [-1, 1); anything else gives none.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "local_asr_core/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto samples = local_asr_core::LocalASRProtocol::decodePCM(text);
  if (samples.size() > size / 4 * 3 / 2) std::abort();
  for (const float s : samples) {
    if (!(s >= -1.0f && s < 1.0f)) std::abort();
  }
  return 0;
}
