/*
 * Assembles each diagnostic line whole in memory, then hands it to one raw write loop on standard
 * error, so no stdio buffer is involved.
 */
#include "audio_common/audio_log.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace audio_common {
namespace {

constexpr const char* kSubsystem = "com.halvane";

}  // namespace

void writeToStandardError(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    // EINTR means the signal came before any byte was written, so the same text is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // After a short write the rest goes round again: 4 of 10 bytes taken leaves 6.
    text.remove_prefix(static_cast<size_t>(n));
  }
}

LogChannel::LogChannel(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void LogChannel::log(std::string_view message) const {
  std::string line;
  // The 5 counts "[", ":", "]", the space and the newline.
  line.reserve(subsystem_.size() + category_.size() + message.size() + 5);
  line.append("[").append(subsystem_).append(":").append(category_).append("] ");
  line.append(message).append("\n");
  writeToStandardError(line);
}

const LogChannel& AudioLog::modelLoading() {
  // Initialization of a local static runs once even when threads race here; the reference holds
  // until static destruction at exit.
  static const LogChannel channel(kSubsystem, "ModelLoading");
  return channel;
}

const LogChannel& AudioLog::inference() {
  static const LogChannel channel(kSubsystem, "Inference");
  return channel;
}

const LogChannel& AudioLog::download() {
  static const LogChannel channel(kSubsystem, "Download");
  return channel;
}

const LogChannel& AudioLog::pipeline() {
  static const LogChannel channel(kSubsystem, "Pipeline");
  return channel;
}

}  // namespace audio_common
