// The intake and the event writer on descriptors a host may hand over in non-blocking
// mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "helper/command_queue.h"
#include "helper/intake.h"
#include "helper/output.h"

namespace helper {
namespace {

struct Pipe {
  Pipe() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    if (read >= 0) close(read);
    if (write >= 0) close(write);
  }
  void closeWrite() {
    close(write);
    write = -1;
  }
  int read, write;
};

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Once a standard input inherited in non-blocking mode ended the intake at its first
// EAGAIN: the helper took it for the end of input and never read the waiting `finish`.
TEST(NonBlockingIO, NonBlockingStandardInputIsWaitedOnNotTakenAsEndOfInput) {
  Pipe pipe;
  setNonBlocking(pipe.read);
  CommandQueue queue;
  std::thread intake([&] { runIntake(pipe.read, queue); });
  ASSERT_TRUE(writeAll(pipe.write, "{\"t\":\"ping\"}\n"));
  CommandQueue::Batch first;
  while (first.commands.empty() && !first.closed) first = queue.next(std::chrono::hours(1));
  ASSERT_FALSE(first.closed);
  // The intake now finds the pipe empty; the next line comes only after that.
  ASSERT_TRUE(writeAll(pipe.write, "{\"t\":\"finish\",\"sid\":\"s\"}\n"));
  pipe.closeWrite();
  CommandQueue::Batch second;
  while (second.commands.empty() && !second.closed) second = queue.next(std::chrono::hours(1));
  intake.join();
  ASSERT_EQ(second.commands.size(), 1u);
  EXPECT_EQ(second.commands[0].t, Command::Kind::finish);
  EXPECT_TRUE(queue.next(std::chrono::hours(1)).closed);
}

// A standard output in non-blocking mode must not lose or cut an event when the pipe
// is full: the writer waits for room instead.
TEST(NonBlockingIO, NonBlockingEventChannelWritesWholeEventsWhenThePipeIsFull) {
  Pipe pipe;
  setNonBlocking(pipe.write);
  const std::string text(1 << 20, 'x');  // far more than a pipe holds
  std::thread writer([&] {
    EventChannel(pipe.write)
        .emit(local_asr_core::LocalASRProtocol::Event(
            local_asr_core::LocalASRProtocol::Event::Kind::partial, std::nullopt, text, 0));
    pipe.closeWrite();
  });
  std::string received;
  char buffer[65536];
  for (ssize_t n; (n = read(pipe.read, buffer, sizeof buffer)) > 0;) received.append(buffer, n);
  writer.join();
  EXPECT_EQ(received, "{\"t\":\"partial\",\"text\":\"" + text + "\",\"fixed\":0}\n");
}

}  // namespace
}  // namespace helper
