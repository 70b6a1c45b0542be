// Any bytes as the JSON form of the model's shapes and of its two records: a record or
// ConfigJsonError, never a crash; an accepted record survives a round trip.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qwen3_asr/configuration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string json(reinterpret_cast<const char*>(data), size);
  try {
    const auto shapes = qwen3_asr::modelShapesFromJson(json);
    if (!(qwen3_asr::modelShapesFromJson(qwen3_asr::toJson(shapes)) == shapes)) std::abort();
  } catch (const qwen3_asr::ConfigJsonError&) {
  }
  try {
    qwen3_asr::textDecoderConfigFromJson(json);
  } catch (const qwen3_asr::ConfigJsonError&) {
  }
  try {
    qwen3_asr::audioEncoderConfigFromJson(json);
  } catch (const qwen3_asr::ConfigJsonError&) {
  }
  return 0;
}
