/*
 * Writes events and log lines to separate descriptors, each built as a complete line and passed to
 * writeAll. takeOverStdout keeps a private duplicate of standard output for events and points
 * descriptor 1 at standard error, so ordinary prints cannot mix with them.
 * openMissingStandardDescriptors has to run before that, since duplicating a closed descriptor
 * fails.
 */
#include "helper/output.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace helper {

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      // A non-blocking descriptor that is full: wait until it takes more.
      pollfd ready = {fd, POLLOUT, 0};
      // If poll wakes because of an error on the descriptor, the next write reports it and ends
      // the loop.
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    // A write may take only part: after 4 of 10 bytes, the loop goes on with the other 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void openMissingStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open(2) takes the lowest free descriptor, which is `fd`: the lower ones are open.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened < 0) {
      throw std::system_error(errno, std::generic_category(), "open of /dev/null");
    }
  }
}

EventChannel EventChannel::takeOverStdout() {
  // Duplicated first, because dup2 closes the old descriptor 1.
  const int kept = ::dup(STDOUT_FILENO);
  if (kept < 0) throw std::system_error(errno, std::generic_category(), "dup of standard output");
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    throw std::system_error(errno, std::generic_category(), "dup2 of standard error");
  }
  return EventChannel(kept);
}

// Neither an encoding failure, which drops the event, nor a failed write is reported to the
// caller.
void EventChannel::emit(const local_asr_core::LocalASRProtocol::Event& event) const {
  std::string line;
  try {
    line = local_asr_core::LocalASRProtocol::encodeEvent(event);
  } catch (...) {
    return;
  }
  line += '\n';
  writeAll(fd_, line);
}

bool timingLogEnabled() {
  // Read once, at the first call; later changes to the environment have no effect.
  static const bool enabled = [] {
    const char* value = std::getenv("TOLVAN_LOCAL_ASR_TIMINGS");
    return value != nullptr && std::string_view(value) == "1";
  }();
  return enabled;
}

void log(std::string_view text) {
  std::string line = "[TolvanLocalASR] ";
  line.append(text);
  line += '\n';
  writeAll(STDERR_FILENO, line);
}

}  // namespace helper
