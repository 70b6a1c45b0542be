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

}  // namespace
}  // namespace helper
