/*
 * Builds the text of each error once, at construction, and keeps it in the Error base, beside any
 * typed fields the class holds. The static factories move their arguments into a payload or hand
 * them to a constructor. A nested cause becomes text through describeError, so when the cause is
 * itself an AudioModelError its what() already includes its own cause, and a chain reads as one
 * message.
 */
#include "audio_common/errors.h"

#include <utility>

namespace audio_common {
namespace {

// Joins the call operators of several lambdas into one overload set, so std::visit chooses by
// payload type. A new case in the variant does not compile until describe() can handle it.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang 14).
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

std::string describe(const AudioModelError::Case& value) {
  return std::visit(
      Overloaded{
          [](const AudioModelError::ModelLoadFailed& c) {
            std::string s = "Failed to load model '" + c.modelId + "': " + c.reason;
            // With id "m", reason "bad header" and a cause saying "disk full", the text is: Failed
            // to load model 'm': bad header (disk full).
            if (c.underlying) s += " (" + describeError(c.underlying) + ")";
            return s;
          },
          [](const AudioModelError::WeightLoadingFailed& c) {
            std::string s = "Failed to load weights from '" + c.path + "'";
            if (c.underlying) s += ": " + describeError(c.underlying);
            return s;
          },
          [](const AudioModelError::InferenceFailed& c) {
            return "Inference failed during " + c.operation + ": " + c.reason;
          },
          [](const AudioModelError::InvalidConfiguration& c) {
            return "Invalid configuration for '" + c.model + "': " + c.reason;
          },
          [](const AudioModelError::VoiceNotFound& c) {
            return "Voice preset '" + c.voice + "' not found at '" + c.searchPath + "'";
          },
      },
      value);
}

}  // namespace

// Rethrows the exception to learn its type from the handler that catches it. The null check must
// come first, because rethrowing a null pointer is undefined.
std::string describeError(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The base is initialised before value_, so describe() reads the payload before it is moved away.
AudioModelError::AudioModelError(Case value) : Error(describe(value)), value_(std::move(value)) {}

AudioModelError AudioModelError::modelLoadFailed(std::string modelId, std::string reason,
                                                 std::exception_ptr underlying) {
  return AudioModelError(ModelLoadFailed{std::move(modelId), std::move(reason), std::move(underlying)});
}

AudioModelError AudioModelError::weightLoadingFailed(std::string path, std::exception_ptr underlying) {
  return AudioModelError(WeightLoadingFailed{std::move(path), std::move(underlying)});
}

AudioModelError AudioModelError::inferenceFailed(std::string operation, std::string reason) {
  return AudioModelError(InferenceFailed{std::move(operation), std::move(reason)});
}

AudioModelError AudioModelError::invalidConfiguration(std::string model, std::string reason) {
  return AudioModelError(InvalidConfiguration{std::move(model), std::move(reason)});
}

AudioModelError AudioModelError::voiceNotFound(std::string voice, std::string searchPath) {
  return AudioModelError(VoiceNotFound{std::move(voice), std::move(searchPath)});
}

StreamingRecognitionError::StreamingRecognitionError(int64_t expected, int64_t actual)
    : Error("Streaming recognizer expects " + std::to_string(expected) + " Hz audio, received " +
            std::to_string(actual) + " Hz"),
      expected_(expected),
      actual_(actual) {}

StreamingRecognitionError StreamingRecognitionError::sampleRateMismatch(int64_t expected, int64_t actual) {
  return StreamingRecognitionError(expected, actual);
}

// The base text copies `message` first; only then is the string moved into message_, which
// therefore lacks the prefix.
TokenizerError::TokenizerError(std::string message)
    : Error("Invalid tokenizer format: " + message), message_(std::move(message)) {}

TokenizerError TokenizerError::invalidFormat(std::string message) {
  return TokenizerError(std::move(message));
}

JsonError::JsonError(const std::string& path, const std::string& problem)
    : Error("'" + path + "' is not valid JSON: " + problem) {}

}  // namespace audio_common
