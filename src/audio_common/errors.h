// The error family of the audio and model code. Every error here derives from
// audio_common::Error, whose what() is the error's one-sentence description, so a
// caller can report any of them without knowing the concrete type. Error values are
// immutable after construction and safe to share between threads.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <variant>

namespace audio_common {

// Base of the family: what() is the human-readable description.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The human-readable description of a caught exception: what() for standard
// exceptions, "unknown error" for anything else, "" for a null pointer.
std::string describeError(const std::exception_ptr& error);

// Failures of model loading and inference. Each case is a payload struct; build
// values with the factory functions named after the cases.
class AudioModelError : public Error {
 public:
  struct ModelLoadFailed {
    std::string modelId;
    std::string reason;
    std::exception_ptr underlying;  // null when absent
  };
  struct WeightLoadingFailed {
    std::string path;
    std::exception_ptr underlying;  // null when absent
  };
  struct InferenceFailed {
    std::string operation;
    std::string reason;
  };
  struct InvalidConfiguration {
    std::string model;
    std::string reason;
  };
  struct VoiceNotFound {
    std::string voice;
    std::string searchPath;
  };
  using Case = std::variant<ModelLoadFailed, WeightLoadingFailed, InferenceFailed,
                            InvalidConfiguration, VoiceNotFound>;

  explicit AudioModelError(Case value);

  static AudioModelError modelLoadFailed(std::string modelId, std::string reason,
                                         std::exception_ptr underlying = nullptr);
  static AudioModelError weightLoadingFailed(std::string path,
                                             std::exception_ptr underlying = nullptr);
  static AudioModelError inferenceFailed(std::string operation, std::string reason);
  static AudioModelError invalidConfiguration(std::string model, std::string reason);
  static AudioModelError voiceNotFound(std::string voice, std::string searchPath);

  // Which case this is, with its payload.
  const Case& value() const { return value_; }

 private:
  Case value_;
};

// A streaming recogniser was given audio at a sample rate it does not take.
class StreamingRecognitionError : public Error {
 public:
  static StreamingRecognitionError sampleRateMismatch(int64_t expected, int64_t actual);

  int64_t expected() const { return expected_; }  // Hz
  int64_t actual() const { return actual_; }      // Hz

  // Equal when both rates are equal.
  bool operator==(const StreamingRecognitionError& other) const {
    return expected_ == other.expected_ && actual_ == other.actual_;
  }

 private:
  StreamingRecognitionError(int64_t expected, int64_t actual);
  int64_t expected_;
  int64_t actual_;
};

// A tokenizer file has the wrong shape.
class TokenizerError : public Error {
 public:
  static TokenizerError invalidFormat(std::string message);

  // The message of the invalidFormat case, e.g. "Expected {token: id} dictionary".
  const std::string& message() const { return message_; }

 private:
  explicit TokenizerError(std::string message);
  std::string message_;
};

// A file that should hold JSON does not parse. what() names the file and the fault.
class JsonError : public Error {
 public:
  JsonError(const std::string& path, const std::string& problem);
};

}  // namespace audio_common
