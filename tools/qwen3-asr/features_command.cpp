// qwen3-asr features IN.wav OUT.npy: writes the log-mel features the model would hear
// from a 16 kHz mono 16-bit WAV file as a float32 .npy array [128, T], T = samples / 160.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "command.h"
#include "qwen3_asr/audio_preprocessing.h"
#include "qwen3_asr/npy_file.h"
#include "qwen3_asr/wav_file.h"

namespace {

constexpr const char* kHelp =
    "usage: qwen3-asr features IN.wav OUT.npy\n"
    "\n"
    "Writes the log-mel features of IN.wav to OUT.npy: 128 mel bins x T frames (one\n"
    "frame per 10 ms, T = samples / 160) as a float32 NumPy array of shape (128, T),\n"
    "the values the model's audio encoder receives.\n"
    "\n"
    "IN.wav must be 16000 Hz, mono, 16-bit integer PCM; other audio is refused (convert\n"
    "it first, for example with sox IN -r 16000 -c 1 -b 16 OUT.wav).\n"
    "\n"
    "example:\n"
    "  qwen3-asr features talk.wav features.npy\n";

int runFeatures(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    std::fprintf(stderr,
                 "qwen3-asr features: expected IN.wav and OUT.npy, got %zu argument%s\n\n%s",
                 args.size(), args.size() == 1 ? "" : "s", kHelp);
    return 2;
  }
  try {
    const std::vector<float> samples = qwen3_asr::readSpeechWav(args[0]);
    const qwen3_asr::WhisperFeatureExtractor extractor;
    const qwen3_asr::MelFeatures features = extractor.extractFeaturesRaw(samples);
    const int64_t shape[] = {features.melBins, features.timeFrames};
    qwen3_asr::writeNpyFloat32(args[1], shape, features.data);
    std::fprintf(stderr, "qwen3-asr features: %s: %.2f s of audio, wrote [%lld, %lld] to %s\n",
                 args[0].c_str(), double(samples.size()) / 16000.0, (long long)features.melBins,
                 (long long)features.timeFrames, args[1].c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qwen3-asr features: %s\n", e.what());
    return 1;
  }
}

const qwen3_asr_tool::Registration registration{
    "features", "IN.wav OUT.npy",
    "write the log-mel features of a 16 kHz mono 16-bit WAV file as a float32 .npy [128, T]", kHelp,
    runFeatures};

}  // namespace
