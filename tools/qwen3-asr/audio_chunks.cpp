/*
 * Supplies 16-bit samples through next(), whether they come from a file or from standard input. A
 * file is converted whole in the constructor and then handed out piece by piece as position_
 * advances. Standard input is read only inside next(), which waits until a chunk is full or
 * reading ends.
 */
#include "audio_chunks.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "wav_file.h"

namespace qwen3_asr_tool {

AudioChunks::AudioChunks(const std::string& path) : fromStdin_(path == "-") {
  if (fromStdin_) return;
  const std::vector<float> audio = qwen3_asr::readSpeechWav(path);
  samples_.reserve(audio.size());
  // A sample of 1.0 scales to 32768, one more than int16_t can hold, and is clamped to 32767; -1.0
  // fits exactly as -32768.
  for (float v : audio)
    samples_.push_back(int16_t(std::clamp(std::lround(v * 32768.0f), -32768L, 32767L)));
}

std::optional<std::vector<int16_t>> AudioChunks::next() {
  if (!fromStdin_) {
    if (position_ >= samples_.size()) return std::nullopt;
    const size_t n = std::min(kChunkSamples, samples_.size() - position_);
    std::vector<int16_t> chunk(samples_.begin() + position_, samples_.begin() + position_ + n);
    position_ += n;
    return chunk;
  }
  // A whole chunk unless the input ends first; an odd last byte is dropped.
  std::vector<uint8_t> bytes(kChunkSamples * 2);
  size_t filled = 0;
  while (filled < bytes.size()) {
    // A pipe may deliver fewer bytes than asked for, so each read continues where the last one
    // stopped.
    const ssize_t n = ::read(STDIN_FILENO, bytes.data() + filled, bytes.size() - filled);
    if (n <= 0) break;
    filled += size_t(n);
  }
  if (filled < 2) return std::nullopt;
  std::vector<int16_t> chunk(filled / 2);
  for (size_t i = 0; i < chunk.size(); ++i)
    chunk[i] = int16_t(uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8));
  return chunk;
}

}  // namespace qwen3_asr_tool
