// Any bytes as a WAV file: samples or WavFileError, never a crash.
#include <cstdint>
#include <span>

#include "wav_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    qwen3_asr::parseSpeechWav(std::span<const uint8_t>(data, size), "fuzz.wav");
  } catch (const qwen3_asr::WavFileError&) {
  }
  return 0;
}
