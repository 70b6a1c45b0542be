/*
 * Runs a child to its end while one thread feeds its input and the calling thread drains its
 * output and error. Both entry points go through run(): plain input is a single turn that waits
 * for nothing. The reader appends to the result under a mutex and wakes the writer, which sends a
 * turn once the awaited text has appeared. When both outputs have closed, the child is reaped
 * before the writer is joined.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace helper_test {

namespace {

ChildResult run(const std::vector<std::string>& args, const std::vector<InputTurn>& turns,
                bool closeInput, double timeoutSeconds, bool stderrClosed) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
  // own input open and never see it end; the copies made by dup2 stay open.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (stderrClosed) {
    posix_spawn_file_actions_addclose(&actions, 2);
  } else {
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends, or reading the outputs would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);

  ChildResult result;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  // What the writer waits on: the output read so far, and whether reading has ended.
  std::mutex mutex;
  std::condition_variable outputGrew;
  bool outputEnded = false;

  // The writer runs beside the readers so that a child that answers while it is
  // still being fed cannot block on a full pipe.
  std::thread writer([&, fd = in[1]] {
    // Lets write() return an error when the child has closed its input, where the signal would end
    // the test program. The setting holds for the whole process.
    signal(SIGPIPE, SIG_IGN);
    for (const InputTurn& turn : turns) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        const auto answered = [&] {
          return result.out.find(turn.awaitOutput) != std::string::npos;
        };
        outputGrew.wait_until(lock, deadline, [&] { return outputEnded || answered(); });
        if (!answered()) break;
      }
      size_t done = 0;
      while (done < turn.text.size()) {
        const ssize_t n = write(fd, turn.text.data() + done, turn.text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    }
    if (closeInput) close(fd);
  });

  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  if (stderrClosed) {
    close(err[0]);
    // poll() ignores negative descriptors, so this slot stays silent.
    fds[1].fd = -1;
    open = 1;
  }
  bool killed = false;
  while (open > 0) {
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      killed = true;
    }
    // Waking at least every 100 ms lets a silent child still meet the deadline check above.
    if (poll(fds, 2, 100) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      const std::lock_guard<std::mutex> lock(mutex);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
      outputGrew.notify_all();
    }
  }
  {
    const std::lock_guard<std::mutex> lock(mutex);
    // Ends the wait of a writer whose awaited text never came, which would otherwise last until
    // the deadline.
    outputEnded = true;
  }
  outputGrew.notify_all();
  int status = 0;
  waitpid(pid, &status, 0);
  // Joined only after the child is gone: a write blocked on a full pipe then fails instead of
  // waiting for a reader.
  writer.join();
  if (!closeInput) close(in[1]);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace

ChildResult runChild(const std::vector<std::string>& args, const std::string& input,
                     bool closeInput, double timeoutSeconds, bool stderrClosed) {
  return run(args, {{"", input}}, closeInput, timeoutSeconds, stderrClosed);
}

ChildResult runChildInTurns(const std::vector<std::string>& args,
                            const std::vector<InputTurn>& turns, double timeoutSeconds) {
  return run(args, turns, true, timeoutSeconds, false);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      result.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // "a\nb" gives two lines and "a\n" one; blank lines in between are kept as empty strings.
  if (start < text.size()) result.push_back(text.substr(start));
  return result;
}

}  // namespace helper_test
