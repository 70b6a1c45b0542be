// The helper's two output paths: events on the standard output the process was
// started with, diagnostics on standard error.
//
// `EventChannel::takeOverStdout` keeps a duplicate of descriptor 1 for events and then
// points descriptor 1 at standard error, so that anything else the process or its
// libraries print lands among the diagnostics, never between events. Each event and
// each log line is one write(2) of a whole line. `emit` is for one thread (the main
// thread); `log` may be called from any thread.
#pragma once

#include <string_view>

#include "local_asr_core/protocol.h"

namespace helper {

class EventChannel {
 public:
  // Writes events to `fd`, which the channel does not close.
  explicit EventChannel(int fd) : fd_(fd) {}

  // Duplicates descriptor 1 for the channel, then makes descriptor 1 a duplicate of
  // descriptor 2. Throws std::system_error when a descriptor cannot be duplicated.
  static EventChannel takeOverStdout();

  // Writes the event's JSON and a line feed in one write. An event that cannot be
  // encoded is dropped silently; a failed write (the host went away) is ignored.
  void emit(const local_asr_core::LocalASRProtocol::Event& event) const;

  int fd() const { return fd_; }

 private:
  int fd_;
};

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no file
// the process opens later (the event channel's duplicate above all) takes their place.
// Throws std::system_error when /dev/null cannot be opened.
void openMissingStandardDescriptors();

// Writes "[TolvanLocalASR] " + text + "\n" to standard error in one write.
void log(std::string_view text);

// Whether timing lines are wanted: the environment variable TOLVAN_LOCAL_ASR_TIMINGS is
// exactly "1" (read once). They say, for each decode, where its time went and, for each
// partial, how long after its newest audio arrived it was written.
bool timingLogEnabled();

// Writes all of `bytes` to `fd`, retrying after interrupts and short writes and
// waiting while a non-blocking descriptor is full. Returns false when the descriptor
// refuses more.
bool writeAll(int fd, std::string_view bytes);

}  // namespace helper
