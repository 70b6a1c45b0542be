// A strict reader of RIFF/WAVE files holding the audio the model hears: 16 kHz, mono,
// 16-bit signed PCM. Every chunk size is checked against the file's size; unknown
// chunks are skipped. Stateless; safe to call from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "audio_common/errors.h"

namespace qwen3_asr {

// A file that cannot be read or is not a 16 kHz mono 16-bit PCM WAV file; the message
// names the file, what it is and what is needed.
class WavFileError : public audio_common::Error {
 public:
  using audio_common::Error::Error;
};

// The samples of the WAV file at `path`, scaled by 1/32768 into [-1, 1).
// Throws WavFileError.
std::vector<float> readSpeechWav(const std::string& path);

// The same for a file already in memory; `name` only labels error messages.
std::vector<float> parseSpeechWav(std::span<const uint8_t> bytes, const std::string& name);

}  // namespace qwen3_asr
