// A host's side of the wire: starts the helper as a child process with pipes on its
// standard input and output, sends commands and reads events, one JSON line each.
//
// Single-threaded and deadlock-free: while `send` waits for room in the helper's
// input pipe it keeps reading the helper's output into an internal queue, so a host
// may write all its audio at once and read the events afterwards. Not thread-safe:
// use one object from one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "local_asr_core/protocol.h"

namespace local_asr_core {

// The helper could not be started, or no longer reads its input.
class HelperProcessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HelperProcess {
 public:
  // Starts `commandLine[0]` (a path, or a name looked up in PATH) with the whole
  // vector as its arguments. The helper's standard error goes to this process's
  // standard error, or to /dev/null with `discardStderr`. The child runs in a process
  // group of its own, so that a Ctrl-C meant for the host does not reach it. Writing
  // to a helper that has exited must not kill the host, so SIGPIPE is ignored
  // process-wide from here on when it still had its default action. Throws
  // HelperProcessError when the program cannot be started.
  explicit HelperProcess(const std::vector<std::string>& commandLine, bool discardStderr = false);

  // Closes the helper's input and waits for it to exit; kills it when it is still
  // running two seconds later.
  ~HelperProcess();

  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // Writes one command as a line, waiting while the pipe is full (events arriving
  // meanwhile are queued for `receive`). Throws HelperProcessError when the helper
  // has closed its input (it exited).
  void send(const LocalASRProtocol::Command& command);

  // The next event, waiting at most `timeout` (negative: without limit). Nothing when
  // the time passed, a signal interrupted the wait, or the helper's output has ended
  // (then `outputEnded()` is true). Lines that are not valid events are skipped.
  std::optional<LocalASRProtocol::Event> receive(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

  // True once the helper closed its output and every event has been received.
  bool outputEnded() const { return outputEnded_ && events_.empty(); }

  // The helper's process id, for a host that reads the child's resource use (its CPU
  // time, for one); it names the helper until `wait` has reaped it.
  pid_t pid() const { return pid_; }

  // Closes the helper's input (it then finishes what it has and exits), waits for the
  // exit and returns its code; 128 + the signal's number when a signal ended it.
  // Events still unread stay available to `receive`. Later calls return the same code.
  int wait();

 private:
  // Reads what the output pipe holds now, queuing whole lines; false at its end.
  bool readOutput();
  // Waits for output or for room in the input pipe, up to `timeoutMs` (-1: no limit).
  // Returns poll's revents for the input and output descriptors.
  std::pair<short, short> pollPipes(bool wantInput, int timeoutMs);
  void closeInput();

  pid_t pid_ = -1;
  int input_ = -1, output_ = -1;
  std::string partialLine_;
  std::deque<LocalASRProtocol::Event> events_;
  bool outputEnded_ = false;
  std::optional<int> exitCode_;
};

}  // namespace local_asr_core
