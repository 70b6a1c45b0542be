// A strict reader of RIFF/WAVE files holding the audio the model hears: 16 kHz, mono,
// 16-bit signed PCM. Every chunk size is checked against the file's size before any
// audio is read; unknown chunks are skipped. Stateless; safe to call from any thread.
#pragma once

#include <cstdint>
#include <limits>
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

// The first samples of a WAV file, and how many the file holds in all.
struct SpeechWavStart {
  std::vector<float> samples;  // scaled by 1/32768 into [-1, 1)
  uint64_t samplesInFile = 0;  // the length of the file's 'data' chunk in samples
};

// The first `maxSamples` samples of the WAV file at `path` (all of them when it holds
// fewer). Only the header and those samples are read. Only regular files are read: a
// device, pipe or directory is refused at once. Throws WavFileError.
SpeechWavStart readSpeechWavStart(const std::string& path,
                                  uint64_t maxSamples = std::numeric_limits<uint64_t>::max());

// Every sample of the WAV file at `path`, as readSpeechWavStart reads them.
std::vector<float> readSpeechWav(const std::string& path);

// The samples of a WAV file already in memory; `name` only labels error messages.
std::vector<float> parseSpeechWav(std::span<const uint8_t> bytes, const std::string& name);

}  // namespace qwen3_asr
