#include "helper/command_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace helper {
namespace {

using Kind = Command::Kind;

Command ping(std::string sid) { return Command(Kind::ping, std::move(sid)); }

TEST(CommandQueue, DeliversEverythingPendingAsOneBatchInOrder) {
  CommandQueue queue;
  queue.push(ping("1"));
  queue.push(ping("2"));
  queue.push(ping("3"));
  auto batch = queue.next(std::chrono::seconds(5));
  ASSERT_EQ(batch.commands.size(), 3u);
  EXPECT_FALSE(batch.closed);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(batch.commands[i].sid, std::to_string(i + 1));
}

TEST(CommandQueue, GivesAnEmptyBatchWhenNothingArrives) {
  CommandQueue queue;
  auto batch = queue.next(std::chrono::milliseconds(20));
  EXPECT_TRUE(batch.commands.empty());
  EXPECT_FALSE(batch.closed);
}

TEST(CommandQueue, DrainsPendingCommandsBeforeReportingClosed) {
  CommandQueue queue;
  queue.push(ping("a"));
  queue.close();
  auto first = queue.next(std::chrono::seconds(5));
  ASSERT_EQ(first.commands.size(), 1u);
  EXPECT_FALSE(first.closed);
  // Closed now: returned at once, and on every later call.
  for (int i = 0; i < 2; ++i) {
    auto next = queue.next(std::chrono::hours(1));
    EXPECT_TRUE(next.closed);
    EXPECT_TRUE(next.commands.empty());
  }
}

TEST(CommandQueue, WakesAWaitingConsumer) {
  CommandQueue queue;
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.push(ping("late"));
  });
  // Each wait lasts up to an hour, so only the push can end it in time; the loop only
  // absorbs spurious wake-ups.
  CommandQueue::Batch batch;
  for (int i = 0; i < 100 && batch.commands.empty(); ++i) batch = queue.next(std::chrono::hours(1));
  producer.join();
  ASSERT_EQ(batch.commands.size(), 1u);
  EXPECT_EQ(batch.commands[0].sid, "late");
}

Command audio(std::string sid, size_t pcmBytes) {
  return Command(Kind::audio, std::move(sid), std::nullopt, std::nullopt, std::string(pcmBytes, 'A'));
}

// A batch says when its newest audio came in (the timing log's partial latency starts
// there), and says nothing when it holds no audio.
TEST(CommandQueue, BatchesStampTheirNewestAudio) {
  CommandQueue queue;
  queue.push(audio("a", 4));
  const auto between = std::chrono::steady_clock::now();
  queue.push(audio("a", 4));
  queue.push(ping("p"));
  const auto withAudio = queue.next(std::chrono::seconds(5));
  ASSERT_TRUE(withAudio.newestAudioArrival.has_value());
  EXPECT_GE(*withAudio.newestAudioArrival, between);
  queue.push(ping("q"));
  EXPECT_FALSE(queue.next(std::chrono::seconds(5)).newestAudioArrival.has_value());
}

// Once a host that stopped reading events (the dispatch loop blocked on writing them)
// while it kept sending audio grew the queue without bound (416 MB and rising); now a
// push waits while the queue holds more than its bound of audio, so the intake stops
// reading and the pipe holds the host back.
TEST(CommandQueue, HostThatStopsReadingEventsNoLongerGrowsTheQueueWithoutBound) {
  CommandQueue queue(/*maxPendingAudioBytes=*/8);
  queue.push(audio("a", 4));
  queue.push(audio("b", 8));  // one command gets in while the queue is within the bound
  EXPECT_FALSE(queue.producerWaiting());
  std::thread producer([&] {
    queue.push(audio("c", 4));
    queue.close();
  });
  while (!queue.producerWaiting()) std::this_thread::yield();
  const auto first = queue.next(std::chrono::hours(1));
  ASSERT_EQ(first.commands.size(), 2u);
  EXPECT_EQ(first.commands[1].sid, "b");
  producer.join();
  const auto second = queue.next(std::chrono::hours(1));
  ASSERT_EQ(second.commands.size(), 1u);
  EXPECT_EQ(second.commands[0].sid, "c");
  EXPECT_TRUE(queue.next(std::chrono::hours(1)).closed);
}

}  // namespace
}  // namespace helper
