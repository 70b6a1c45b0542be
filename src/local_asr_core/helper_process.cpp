/*
 * Runs a child process over two pipes, turning commands into lines on its input and lines from its
 * output into queued events. `send`, `receive` and `wait` all move output through `readOutput`,
 * which drains the pipe into `partialLine_` and `events_`, and they share `outputEnded_` to know
 * when to stop polling it. Our pipe ends are non-blocking, so waiting happens in `pollPipes`
 * alone. The exit status can be collected just once, so `exitCode_` keeps it for later calls and
 * for the destructor.
 */
#include "local_asr_core/helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace local_asr_core {

using LocalASRProtocol::Command;
using LocalASRProtocol::Event;

namespace {

// A pipe whose ends are closed in the child at exec; our end is non-blocking.
void makePipe(int fds[2], int ourEnd) {
  if (::pipe(fds) != 0)
    throw HelperProcessError(std::string("cannot create a pipe: ") + std::strerror(errno));
  // The copies dup2 makes for the child's standard streams do not carry this flag and survive
  // exec. The originals close there, so the child does not hold the write end of its own input and
  // can see it end.
  for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[ourEnd], F_SETFL, ::fcntl(fds[ourEnd], F_GETFL) | O_NONBLOCK);
}

// With the signal ignored, writing to a closed pipe fails with EPIPE, which `send` reports. A
// handler the host installed is left in place.
void ignoreSigpipe() {
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
    ::signal(SIGPIPE, SIG_IGN);
}

// A helper killed by SIGKILL (9) yields 137.
int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

HelperProcess::HelperProcess(const std::vector<std::string>& commandLine, bool discardStderr) {
  if (commandLine.empty()) throw HelperProcessError("no helper program given");
  ignoreSigpipe();
  int in[2], out[2];
  makePipe(in, 1);
  makePipe(out, 0);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (discardStderr)
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Ignored signals stay ignored across exec, so the child would inherit the SIGPIPE setting made
  // above unless it is reset here.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Group 0 means a new group numbered after the child's own pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : commandLine) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // posix_spawnp returns the error number, which is why the message below uses rc and not errno.
  const int rc = ::posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  output_ = out[0];
  // No destructor runs after a throw here, so our two ends are closed by hand.
  if (rc != 0) {
    ::close(input_);
    ::close(output_);
    throw HelperProcessError("cannot start " + commandLine[0] + ": " + std::strerror(rc));
  }
}

HelperProcess::~HelperProcess() {
  closeInput();
  // Unread output is dropped: a helper still writing gets a broken pipe and exits.
  if (output_ >= 0) ::close(output_);
  // 200 tries with 10 ms between them make the two seconds; the loop is skipped when `wait` has
  // already reaped the child.
  for (int i = 0; i < 200 && !exitCode_; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_)
      exitCode_ = exitCodeOf(status);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!exitCode_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void HelperProcess::closeInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

std::pair<short, short> HelperProcess::pollPipes(bool wantInput, int timeoutMs) {
  // poll skips negative descriptors. Without this, an ended output would report hang-up at once
  // every time and turn waits into busy loops.
  pollfd fds[2] = {{wantInput ? input_ : -1, POLLOUT, 0}, {outputEnded_ ? -1 : output_, POLLIN, 0}};
  if (::poll(fds, 2, timeoutMs) <= 0) return {0, 0};
  return {fds[0].revents, fds[1].revents};
}

bool HelperProcess::readOutput() {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // nothing more for now
    if (n == 0) return false;
    partialLine_.append(buffer, size_t(n));
    size_t start = 0;
    for (size_t end; (end = partialLine_.find('\n', start)) != std::string::npos; start = end + 1) {
      try {
        events_.push_back(LocalASRProtocol::decodeEvent(
            std::string_view(partialLine_).substr(start, end - start)));
      } catch (const LocalASRProtocol::DecodeError&) {
      }
    }
    // Keeps the unfinished line for the next read: after "a\nb" only "b" remains.
    partialLine_.erase(0, start);
  }
}

void HelperProcess::send(const Command& command) {
  if (input_ < 0) throw HelperProcessError("the helper's input is already closed");
  const std::string line = LocalASRProtocol::encodeCommand(command) + "\n";
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(input_, line.data() + done, line.size() - done);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EPIPE)
      throw HelperProcessError("the helper has stopped reading commands");
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      throw HelperProcessError(std::string("cannot write to the helper: ") + std::strerror(errno));
    // Waits for either pipe, because a helper blocked on writing its events would not get round to
    // reading commands. A short write resumes from `done`.
    if (pollPipes(true, -1).second) outputEnded_ = !readOutput();
  }
}

std::optional<Event> HelperProcess::receive(std::chrono::milliseconds timeout) {
  // Fixed once, so output that completes no event does not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (events_.empty() && !outputEnded_) {
    int waitMs = -1;
    if (timeout.count() >= 0) {
      // Rounded up so that 0.4 ms left waits 1 ms; a wait of 0 would end the call early. A timeout
      // of zero still polls once and takes what is ready.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      waitMs = int(std::max<int64_t>(left.count(), 0));
    }
    const short revents = pollPipes(false, waitMs).second;
    if (!revents) break;  // time up, or a signal interrupted the wait
    outputEnded_ = !readOutput();
  }
  if (events_.empty()) return std::nullopt;
  Event event = std::move(events_.front());
  events_.pop_front();
  return event;
}

int HelperProcess::wait() {
  closeInput();
  // Reading to the end first: a helper blocked on a full output pipe cannot exit.
  while (!outputEnded_) {
    // The result can be ignored: after an interrupted wait, `readOutput` finds nothing, returns
    // true and the loop waits again.
    pollPipes(false, -1);
    outputEnded_ = !readOutput();
  }
  if (!exitCode_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exitCode_ = exitCodeOf(status);
  }
  return *exitCode_;
}

}  // namespace local_asr_core
