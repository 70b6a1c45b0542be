// The audio `qwen3-asr stream` sends, in chunks of 100 ms: from a WAV file, or raw
// 16 kHz mono 16-bit little-endian PCM from standard input ("-").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qwen3_asr_tool {

inline constexpr size_t kChunkSamples = 1600;  // 100 ms at 16 kHz

class AudioChunks {
 public:
  // Reads the whole WAV file at `path` now (throws qwen3_asr::WavFileError), or, for
  // "-", prepares to read standard input as it comes.
  explicit AudioChunks(const std::string& path);

  // The next chunk (the last may be shorter), or nothing at the end of the audio or
  // when a signal interrupted reading standard input.
  std::optional<std::vector<int16_t>> next();

 private:
  bool fromStdin_;
  std::vector<int16_t> samples_;
  size_t position_ = 0;
};

}  // namespace qwen3_asr_tool
