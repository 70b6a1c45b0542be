// qwen3-asr features IN.wav OUT.npy: writes the log-mel features the model would hear
// from a 16 kHz mono 16-bit WAV file as a float32 .npy array [128, T], T = samples / 160.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "command.h"
#include "npy_file.h"
#include "qwen3_asr/audio_preprocessing.h"
#include "wav_file.h"

namespace {

// Goes to standard output when help is asked for, and to standard error after the message when the
// argument count is wrong.
constexpr const char* kHelp =
    "usage: qwen3-asr features IN.wav OUT.npy\n"
    "\n"
    "Writes the log-mel features of IN.wav to OUT.npy: 128 mel bins x T frames (one\n"
    "frame per 10 ms, T = samples / 160) as a float32 NumPy array of shape (128, T),\n"
    "the values the model's audio encoder receives.\n"
    "\n"
    "IN.wav must be 16000 Hz, mono, 16-bit integer PCM; other audio is refused (convert\n"
    "it first, for example with sox IN -r 16000 -c 1 -b 16 OUT.wav). Features cover at\n"
    "most 1200 s (120000 frames): of longer audio only the first 1200 s are read, as if\n"
    "the file ended there, and a note on standard error says so.\n"
    "\n"
    "example:\n"
    "  qwen3-asr features talk.wav features.npy\n";

using Extractor = qwen3_asr::WhisperFeatureExtractor;

// Says on standard error that `path`, holding `samplesInFile` samples, was cut to the
// `samplesRead` the features can use.
void noteCut(const std::string& path, uint64_t samplesInFile, uint64_t samplesRead) {
  // The casts to double come before the divisions, so fractions of a second survive. The limit
  // works out as 120000 frames * 160 samples / 16000 Hz = 1200 s.
  std::fprintf(stderr,
               "qwen3-asr features: note: %s holds %.2f s of audio, more than the %lld frames "
               "(%.0f s) the features cover; only its first %.2f s were read and used.\n",
               path.c_str(), double(samplesInFile) / Extractor::sampleRate,
               (long long)Extractor::maxFrames,
               double(Extractor::maxFrames * Extractor::hopLength) / Extractor::sampleRate,
               double(samplesRead) / Extractor::sampleRate);
}

int runFeatures(const std::vector<std::string>& args) {
  // There are no options to parse, so anything starting with a dash is counted as an operand too:
  // three arguments give the message "got 3 arguments" and exit code 2.
  if (args.size() != 2) {
    std::fprintf(stderr,
                 "qwen3-asr features: expected IN.wav and OUT.npy, got %zu argument%s\n\n%s",
                 args.size(), args.size() == 1 ? "" : "s", kHelp);
    return 2;
  }
  try {
    // The limit bounds how many samples are held in memory, while samplesInFile still tells the
    // length of the whole file. The two differ when the audio was cut, which is what the next
    // check relies on.
    const qwen3_asr::SpeechWavStart wav =
        qwen3_asr::readSpeechWavStart(args[0], Extractor::maxSamplesHeard);
    const std::vector<float>& samples = wav.samples;
    // A cut is only a note: the run goes on and can still return 0.
    if (wav.samplesInFile > samples.size()) noteCut(args[0], wav.samplesInFile, samples.size());
    const Extractor extractor;
    const qwen3_asr::MelFeatures features = extractor.extractFeaturesRaw(samples);
    // Bins come first, so each row of the file is one mel bin over time. The writer throws unless
    // the product matches the data: 3 s of audio is 48000 samples, 300 frames and 128 * 300 =
    // 38400 values.
    const int64_t shape[] = {features.melBins, features.timeFrames};
    qwen3_asr::writeNpyFloat32(args[1], shape, features.data);
    // The duration counts the samples read, so for cut audio it is shorter than the file's own.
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
