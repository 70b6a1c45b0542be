// The four named log channels of the audio and model code, all under the subsystem
// "com.halvane". Each channel is created once, on first use, and is safe to use from
// any thread. Channels write to standard error; nothing in this system logs to them
// yet, they are the place for model-level diagnostics.
#pragma once

#include <string>
#include <string_view>

namespace audio_common {

// Writes `text` to standard error with as few write(2) calls as possible (one for
// anything a pipe takes whole), so lines from several threads do not interleave.
// Best-effort: write failures are ignored.
void writeToStandardError(std::string_view text);

// A named destination for diagnostic lines. Immutable; thread-safe.
class LogChannel {
 public:
  LogChannel(std::string subsystem, std::string category);

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  // Writes "[<subsystem>:<category>] <message>" and a newline to standard error.
  void log(std::string_view message) const;

 private:
  std::string subsystem_;
  std::string category_;
};

// The process-wide channels.
struct AudioLog {
  static const LogChannel& modelLoading();  // category "ModelLoading"
  static const LogChannel& inference();     // category "Inference"
  static const LogChannel& download();      // category "Download"
  static const LogChannel& pipeline();      // category "Pipeline"
};

}  // namespace audio_common
