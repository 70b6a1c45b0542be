// `qwen3-asr transcribe`: the transcript of WAV files, optionally with every intermediate
// result written as .npy files for comparison with other implementations.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "model_loading.h"
#include "npy_file.h"
#include "progress.h"
#include "qwen3_asr/qwen3_asr_model.h"
#include "tensor/ops.h"
#include "wav_file.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "--model-dir DIR --model-id ID [--config FILE] [--language L] [--context TEXT] "
    "[--max-tokens N] [--json] [--dump DIR] FILE.wav...";

constexpr const char* kHelp =
    "usage: qwen3-asr transcribe --model-dir DIR --model-id ID [options] FILE.wav...\n"
    "\n"
    "Loads the model and prints the transcript of each WAV file (16000 Hz, mono, 16-bit\n"
    "PCM), one line per file, decoded as the helper decodes.\n"
    "\n"
    "  --model-dir DIR    model directory: *.safetensors and the tokenizer files (required)\n"
    "  --model-id ID      model identifier; its size and bit width pick the shapes (required)\n"
    "  --config FILE      JSON shapes replacing the identifier's (make-model's tiny models)\n"
    "  --language L       force the language, e.g. English\n"
    "  --context TEXT     names or topic that bias recognition\n"
    "  --max-tokens N     generated tokens at most, 1 or more (default 448); never more\n"
    "                     than the model's positions left after the prompt\n"
    "  --json             one JSON object per file: file, text, audioSeconds, seconds, rtf\n"
    "  --dump DIR         (one file) write features.npy [128, T], encoder.npy [N, outputDim],\n"
    "                     prompt_ids.npy [P], prefill_logits.npy [vocabSize] and\n"
    "                     generated_ids.npy [n] to DIR\n"
    "\n"
    "On a terminal, standard error shows the loading and each file's progress on one line.\n"
    "\n"
    "example:\n"
    "  qwen3-asr transcribe --model-dir ~/models/asr --model-id orvane/Qwen3-ASR-0.6B-MLX-4bit \\\n"
    "      talk.wav\n";

// Binds this command's name and help text, so a caller can return the result directly as the
// process's exit code.
int usageError(const std::string& message) {
  return qwen3_asr_tool::usageError("transcribe", message, kHelp);
}

// An empty string means the option was not given. parseOptions fills this in place as it goes, so
// after a usage error it may be half filled and must not be used.
struct TranscribeOptions {
  std::string modelDir, modelId, config, dump;
  qwen3_asr::Qwen3DecodingOptions decoding;
  bool json = false;
  std::vector<std::string> files;
};

// The options of args, or the exit code of a usage error.
std::optional<int> parseOptions(const std::vector<std::string>& args, TranscribeOptions& o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--json") {
      o.json = true;
      continue;
    }
    // Whatever lacks the two dashes counts as a file, so a single-dash word such as "-v" is taken
    // as a file name too.
    if (!arg.starts_with("--")) {
      o.files.push_back(arg);
      continue;
    }
    // Each option below takes one value, so the index moves on here, once for all of them. The
    // value is taken as it stands, even with leading dashes: "--context --json" sets the context
    // to "--json" and leaves JSON output off.
    if (++i == args.size()) return usageError(arg + " needs a value");
    const std::string& value = args[i];
    if (arg == "--model-dir") {
      o.modelDir = value;
    } else if (arg == "--model-id") {
      o.modelId = value;
    } else if (arg == "--config") {
      o.config = value;
    } else if (arg == "--language") {
      o.decoding.language = value;
    } else if (arg == "--context") {
      o.decoding.context = value;
    } else if (arg == "--dump") {
      o.dump = value;
    } else if (arg == "--max-tokens") {
      try {
        // std::stoll stops at the first character that is not a digit, so the count of characters
        // used is compared with the length: "12x" gives 12 with used = 2 of 3 and is refused. Text
        // with no number and values beyond the range of long long make stoll throw, and the same
        // handler catches them.
        size_t used = 0;
        o.decoding.maxTokens = std::stoll(value, &used);
        if (used != value.size()) throw std::invalid_argument(value);
      } catch (const std::exception&) {
        return usageError("--max-tokens needs a whole number, not '" + value + "'");
      }
      if (o.decoding.maxTokens < 1) return usageError("--max-tokens must be at least 1");
    } else {
      return usageError("unknown option " + arg);
    }
  }
  // Required options are checked only after the loop, which lets options and files come in any
  // order.
  if (o.modelDir.empty()) return usageError("--model-dir is required");
  if (o.modelId.empty()) return usageError("--model-id is required");
  if (o.files.empty()) return usageError("give at least one WAV file");
  // The dump's file names are fixed, so a second WAV file would overwrite the results of the
  // first.
  if (!o.dump.empty() && o.files.size() != 1) return usageError("--dump takes exactly one file");
  return std::nullopt;
}

void writeFloats(const fs::path& path, const tensor::Array& a) {
  // The converted array needs a name of its own: the writer is given a pointer into its buffer,
  // which must stay alive until the file is written.
  const tensor::Array f = tensor::astype(a, tensor::float32);
  qwen3_asr::writeNpyFloat32(path.string(), f.shape(), {f.data<float>(), size_t(f.size())});
}

void writeIds(const fs::path& path, const std::vector<int32_t>& ids) {
  // One dimension holding the number of ids, so the file reads back as a flat vector.
  const int64_t shape[] = {int64_t(ids.size())};
  qwen3_asr::writeNpyInt32(path.string(), shape, ids);
}

// One file's transcription on a progress line: the stage that runs, then the tokens
// generated so far.
class FileProgress final : public qwen3_asr::TranscriptionObserver {
 public:
  // The length is rounded to whole seconds, halves upwards: 40000 samples are 2.5 s and show as
  // "(3 s)".
  FileProgress(const std::string& file, double seconds)
      : label_("transcribing " + file + " (" + std::to_string(std::lround(seconds)) + " s): ") {}

  void stageStarting(qwen3_asr::TranscriptionStage stage) override {
    line_.show(label_ + std::string(qwen3_asr::stageName(stage)) + "...");
  }
  void stepStarting(int64_t generated) override {
    line_.update(label_ + std::to_string(generated) + " tokens");
  }

 private:
  qwen3_asr_tool::ProgressLine line_;
  std::string label_;
};

// Writes every stage's product of a run into a folder: features.npy, encoder.npy,
// prompt_ids.npy, prefill_logits.npy (the last position's) and generated_ids.npy.
class StageDump final : public qwen3_asr::TranscriptionObserver {
 public:
  // Missing parent folders are created as well, and an existing folder is accepted, so an earlier
  // dump's files are replaced. A failure throws before the model runs.
  explicit StageDump(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }

  void featuresMade(const tensor::Array& features) override {
    writeFloats(dir_ / "features.npy", features);
  }
  void audioEncoded(const tensor::Array& audio) override {
    // Removes the leading axis of length 1, which leaves the [N, outputDim] that the help text
    // promises.
    writeFloats(dir_ / "encoder.npy", tensor::squeeze(audio, 0));
  }
  void promptBuilt(const qwen3_asr::Prompt& prompt) override {
    writeIds(dir_ / "prompt_ids.npy", prompt.ids);
  }
  void prefilled(const qwen3_asr::Prompt&, const qwen3_asr::PrefillResult& prefill) override {
    // Flattens whatever leading axes the logits carry into the single [vocabSize] axis.
    writeFloats(dir_ / "prefill_logits.npy", tensor::reshape(prefill.logits, {-1}));
  }
  void idsGenerated(const std::vector<int32_t>& ids) override {
    writeIds(dir_ / "generated_ids.npy", ids);
  }

 private:
  fs::path dir_;
};

// The transcript of one file, with its progress on a progress line that is gone when it
// returns or throws, and its stages written to o.dump when set.
std::string transcribeFile(qwen3_asr::Qwen3ASRModel& model, const std::string& file,
                           const std::vector<float>& audio, const TranscribeOptions& o) {
  FileProgress progress(file, double(audio.size()) / 16000);
  qwen3_asr::MemoryLogPoints memory(/*stageLines=*/true);
  // The list holds plain pointers to locals of this function, so each observer has to be declared
  // here, at function scope, to outlive the run below.
  std::vector<qwen3_asr::TranscriptionObserver*> observers{&memory, &progress};
  std::optional<StageDump> dump;
  // emplace returns a reference to the object inside the optional, whose address stays valid until
  // the function returns. Building the StageDump inside this if as a local would leave a dangling
  // pointer.
  if (!o.dump.empty()) observers.push_back(&dump.emplace(o.dump));
  qwen3_asr::TranscriptionObservers all(std::move(observers));
  // The rate can be a constant because readSpeechWav refuses files with any other.
  return model.run(audio, 16000, o.decoding, all);
}

int runTranscribe(const std::vector<std::string>& args) {
  TranscribeOptions o;
  // A value here is the exit code of a usage error; an empty optional means the options are
  // complete.
  if (const auto code = parseOptions(args, o)) return *code;
  try {
    const auto model = qwen3_asr_tool::loadModel(o.modelDir, o.modelId, o.config);
    const int64_t positions = model->shapes().decoder.maxPositionEmbeddings;
    // The limit comes from the loaded shapes, so this check cannot be made while parsing. With
    // 1000 positions, 999 is accepted and 1000 refused, which leaves at least one position for the
    // prompt.
    if (o.decoding.maxTokens >= positions) {
      return usageError("--max-tokens must be below the model's " + std::to_string(positions) +
                        " positions (the prompt takes some of them)");
    }
    // Files are handled one after another, and the first that throws ends the command with code 1;
    // transcripts printed before it stand.
    for (const std::string& file : o.files) {
      const std::vector<float> audio = qwen3_asr::readSpeechWav(file);
      const double seconds = double(audio.size()) / 16000;
      // The clock starts after the WAV file is read, so the time covers the transcription and any
      // dump, but not loading the model or reading audio. A steady clock is unaffected by changes
      // to the system time.
      const auto start = std::chrono::steady_clock::now();
      const std::string text = transcribeFile(*model, file, audio, o);
      const double taken =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (o.json) {
        // rtf is processing time over audio length: 2 s spent on 10 s of audio gives 0.2. A file
        // without samples gets 0, which avoids dividing by zero. dump() without an indent escapes
        // line breaks within strings, so each object stays on one line.
        const nlohmann::json line{{"file", file},
                                  {"text", text},
                                  {"audioSeconds", seconds},
                                  {"seconds", taken},
                                  {"rtf", seconds > 0 ? taken / seconds : 0.0}};
        std::printf("%s\n", line.dump().c_str());
      } else {
        std::printf("%s\n", text.c_str());
      }
      // Output to a pipe or file is normally buffered in full; flushing hands over each transcript
      // as soon as it is done.
      std::fflush(stdout);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qwen3-asr transcribe: %s\n", e.what());
    return 1;
  }
}

// Constructed during static initialisation, before main runs. It is the only reference to
// runTranscribe here, so removing it would cut the command off.
const qwen3_asr_tool::Registration registration{
    "transcribe", kUsage, "print the transcript of WAV files", kHelp, runTranscribe};

}  // namespace
