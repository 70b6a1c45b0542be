/*
 * Drives the dispatch loop with hand-made batches and checks the events it emits. A fixture
 * collects the events, counts cache clears and gives the loop one scripted decoder whose default
 * reply is the decoded sample range, so a text such as "0-16000" shows which audio a decode
 * covered. Calling handleBatch() directly makes the batch boundaries exact. The queue matters in
 * the tests that call run() or that put a command in it during a decode, where the loop's stale
 * check has to see it.
 */
#include "helper/dispatch_loop.h"

#include <gtest/gtest.h>

#include <cmath>

#include "pcm_fixture.h"
#include "scripted_decoder.h"

namespace helper {
namespace {

namespace protocol = local_asr_core::LocalASRProtocol;
using Kind = Command::Kind;
using EventKind = Event::Kind;
using helper_test::ScriptedDecoder;

// Audio here has 16,000 samples per second: 0.5 s makes 8,000 samples, and 1 s is later expected
// as "0-16000".
std::string pcm(double seconds) {
  return helper_test::pcmBase64(static_cast<size_t>(seconds * 16000));
}

Command begin(std::optional<std::string> sid) { return Command(Kind::begin, std::move(sid)); }
Command audio(std::optional<std::string> sid, double seconds) {
  return Command(Kind::audio, std::move(sid), std::nullopt, std::nullopt, pcm(seconds));
}
Command finish(std::optional<std::string> sid) { return Command(Kind::finish, std::move(sid)); }
Command cancel(std::optional<std::string> sid) { return Command(Kind::cancel, std::move(sid)); }

class DispatchLoopTest : public ::testing::Test {
 protected:
  DispatchLoop makeLoop(double idleSeconds = 900) {
    return DispatchLoop({queue,
                         [this](const Event& e) { events.push_back(e); },
                         [this](StaleCheck check) {
                           // Hands the loop's stale check to the shared decoder, which can then
                           // run it in the middle of a decode. Every session gets this same
                           // decoder, so its calls add up across sessions.
                           decoder->duringDecode = std::move(check);
                           return decoder;
                         },
                         {},
                         idleSeconds,
                         [this] { ++cacheClears; },
                         0.01});
  }

  CommandQueue queue;
  std::shared_ptr<ScriptedDecoder> decoder = std::make_shared<ScriptedDecoder>();
  std::vector<Event> events;
  int cacheClears = 0;
};

TEST_F(DispatchLoopTest, AudioThenFinishInOneBatchGivesOnlyTheFinal) {
  auto loop = makeLoop();
  loop.handleBatch({begin("s1")});
  // One second of audio alone is enough for a partial, as the next test shows, but the finish
  // waiting in the same batch supersedes it.
  loop.handleBatch({audio("s1", 0.5), audio("s1", 0.5), finish("s1")});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], Event(EventKind::final, "s1", "0-16000", std::nullopt, std::nullopt,
                             events[0].ms, 1000));
  EXPECT_EQ(cacheClears, 1);
}

TEST_F(DispatchLoopTest, FinishBeginAudioInOneBatchMovesToTheNewSession) {
  auto loop = makeLoop();
  loop.handleBatch({begin("s1"), audio("s1", 1.0)});
  ASSERT_EQ(events.size(), 1u);  // the partial of s1
  EXPECT_EQ(events[0], Event(EventKind::partial, "s1", "0-16000", 0));
  events.clear();
  loop.handleBatch({finish("s1"), begin("s2"), audio("s2", 0.4)});
  ASSERT_EQ(events.size(), 1u);  // s2 has less than minPartial: no partial
  EXPECT_EQ(events[0].t, EventKind::final);
  EXPECT_EQ(events[0].sid, "s1");
  loop.handleBatch({audio("s2", 0.4)});  // 0.8 s in s2 now: a partial is due
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], Event(EventKind::partial, "s2", "0-12800", 0));
}

TEST_F(DispatchLoopTest, SessionsMatchOnlyTheSameSidOrBothAbsent) {
  auto loop = makeLoop();
  // The 0.5 s sent for "x" match no session and are dropped without an event: the final counts 500
  // ms, not 1,000.
  loop.handleBatch(
      {begin(std::nullopt), audio(std::nullopt, 0.5), audio("x", 0.5), finish(std::nullopt)});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].sid, std::nullopt);
  EXPECT_EQ(events[0].audioMs, 500);

  events.clear();
  loop.handleBatch({begin(""), audio(std::nullopt, 0.5), finish("")});  // "" is present
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].audioMs, 0);
}

TEST_F(DispatchLoopTest, SidsMatchWhenCanonicallyEquivalent) {
  auto loop = makeLoop();
  // The begin spells the last letter as one code point (C3 A9), the other commands as e plus a
  // combining accent (CC 81); comparing bytes would reject them.
  loop.handleBatch({begin("caf\xC3\xA9"), audio("cafe\xCC\x81", 0.25), finish("cafe\xCC\x81")});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].t, EventKind::final);
  EXPECT_EQ(events[0].sid, "caf\xC3\xA9");  // the session's own sid
  EXPECT_EQ(events[0].audioMs, 250);
}

TEST_F(DispatchLoopTest, FinishWithoutMatchingSessionIsAnErrorAndLeavesTheSession) {
  auto loop = makeLoop();
  loop.handleBatch({finish(std::nullopt)});
  loop.handleBatch({begin("s1"), finish("s9"), audio("s1", 0.25), finish("s1")});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], Event(EventKind::error, std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt, std::nullopt, "no such session"));
  EXPECT_EQ(events[1], Event(EventKind::error, "s9", std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt, "no such session"));
  EXPECT_EQ(events[2].t, EventKind::final);
  EXPECT_EQ(events[2].audioMs, 250);
  EXPECT_EQ(cacheClears, 1);  // errors clear nothing
}

TEST_F(DispatchLoopTest, CancelEndsOnlyAMatchingSessionAndSaysNothing) {
  auto loop = makeLoop();
  loop.handleBatch({cancel(std::nullopt)});  // no session, no sid: a match, nothing happens
  // The error comes from the last finish, which no longer finds s1. The audio is too short for a
  // partial, and the cancelled session clears no cache.
  loop.handleBatch({begin("s1"), cancel("other"), audio("s1", 0.25), cancel("s1"), finish("s1")});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].t, EventKind::error);
  EXPECT_EQ(cacheClears, 0);
}

TEST_F(DispatchLoopTest, PingAnswersPongWithTheVersionAndNoSid) {
  auto loop = makeLoop();
  loop.handleBatch({Command(Kind::ping, "s1")});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], Event(EventKind::pong, std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1));
}

TEST_F(DispatchLoopTest, BeginPassesContextAndLatinToTheSession) {
  auto loop = makeLoop();
  decoder->reply = "hello world";
  // One second makes a partial due, so the first decode belongs to it and the second to the
  // finish. The context reaches the decoder with its outer whitespace removed.
  loop.handleBatch({Command(Kind::begin, "s", "  Names: Ada\n", "English"), audio("s", 1.0)});
  loop.handleBatch({finish("s")});
  // The partial decode passes neither; the final one knows the script from the draft.
  ASSERT_EQ(decoder->calls.size(), 2u);
  EXPECT_EQ(decoder->calls[0].context, std::nullopt);
  EXPECT_EQ(decoder->calls[0].language, std::nullopt);
  EXPECT_EQ(decoder->calls[1].context, "Names: Ada");
  EXPECT_EQ(decoder->calls[1].language, "English");
  EXPECT_EQ(events.back().language, "English");
  EXPECT_EQ(events.back().text, "hello world");
}

// A decode that threw used to end the whole process; now only its session ends.
TEST_F(DispatchLoopTest, ADecodeThatThrowsEndsOnlyItsSessionWithAnError) {
  auto loop = makeLoop();
  const Event failed(EventKind::error, "s1", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                     std::nullopt, "decode failed: out of memory");
  // In a partial's decode, and in the final's.
  for (const std::vector<Command>& batch :
       {std::vector<Command>{begin("s1"), audio("s1", 1.0)},
        std::vector<Command>{begin("s1"), audio("s1", 0.25), finish("s1")}}) {
    events.clear();
    decoder->failure = "out of memory";
    // One second makes the partial's decode throw; 0.25 s is too short for a partial, so there the
    // finish runs the first decode.
    loop.handleBatch(batch);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], failed);
    decoder->failure.reset();
    // The audio is dropped silently, so finish and ping add one event each to the first error.
    loop.handleBatch({audio("s1", 1.0), finish("s1"), Command(Kind::ping)});
    ASSERT_EQ(events.size(), 3u);  // the session is gone; the loop still answers
    EXPECT_EQ(events[1].t, EventKind::error);
    EXPECT_EQ(events[1].message, "no such session");
    EXPECT_EQ(events[2].t, EventKind::pong);
    loop.handleBatch({begin("s2"), audio("s2", 0.5), finish("s2")});
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[3], Event(EventKind::final, "s2", "0-8000", std::nullopt, std::nullopt,
                               events[3].ms, 500));
  }
}

TEST_F(DispatchLoopTest, APartialStepStopsOnlyForAWaitingCommandThatEndsItsSession) {
  struct Case {
    Command waiting;
    bool stops;
  };
  // A begin with another sid or none replaces the session and so stops the step; finish and cancel
  // do so only when their sid matches s1.
  const Case cases[] = {{finish("s1"), true},      {cancel("s1"), true},
                        {begin("s2"), true},       {begin(std::nullopt), true},
                        {finish("s9"), false},     {cancel(std::nullopt), false},
                        {audio("s1", 0.1), false}, {Command(Kind::ping), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(protocol::encodeCommand(c.waiting));
    auto loop = makeLoop();
    events.clear();
    loop.handleBatch({begin("s1")});
    // Queues the command while the decode is running, so it is pending when the stale check looks.
    decoder->beforeCheck = [&] { queue.push(c.waiting); };
    loop.handleBatch({audio("s1", 1.0)});
    decoder->beforeCheck = nullptr;
    EXPECT_EQ(events.size(), c.stops ? 0u : 1u);
    // The check only looks at the queue: the command is still there to be handled. Taking it out
    // also leaves the queue empty for the next case.
    EXPECT_EQ(queue.next(std::chrono::seconds(0)).commands.size(), 1u);
  }
}

TEST_F(DispatchLoopTest, AfterAStoppedPartialTheFinalCoversAllAudioAndIsNotStopped) {
  auto loop = makeLoop();
  loop.handleBatch({begin("s1")});
  int calls = 0;
  // The finish waits during the partial's decode, a new session's begin during the final's.
  decoder->beforeCheck = [&] { queue.push(calls++ == 0 ? finish("s1") : begin("s2")); };
  loop.handleBatch({audio("s1", 1.0)});
  EXPECT_TRUE(events.empty());
  // Takes out only the finish; begin("s2") is queued later, while this batch's final is being
  // decoded, and must not cut it short.
  loop.handleBatch(queue.next(std::chrono::seconds(0)).commands);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], Event(EventKind::final, "s1", "0-16000", std::nullopt, std::nullopt,
                             events[0].ms, 1000));
  // The stopped partial is the first call and the final the second; the final starts again at
  // sample 0.
  EXPECT_EQ(decoder->calls.size(), 2u);
}

TEST_F(DispatchLoopTest, RunExitsWhenInputCloses) {
  auto loop = makeLoop();
  queue.push(begin("s1"));
  queue.close();
  // A session left open does not keep the loop alive once the queue is closed and drained.
  EXPECT_EQ(loop.run(), 0);
}

TEST_F(DispatchLoopTest, RunExitsWhenIdleWithoutSession) {
  // An idle limit of 0 lets run() return although the queue is never closed.
  auto loop = makeLoop(0);
  EXPECT_EQ(loop.run(), 0);
}

TEST(IdleExitMessage, TruncatesTowardZeroAndSurvivesOddValues) {
  EXPECT_EQ(idleExitMessage(900), "idle for 900 s, exiting");
  EXPECT_EQ(idleExitMessage(0), "idle for 0 s, exiting");
  EXPECT_EQ(idleExitMessage(2.9), "idle for 2 s, exiting");
  // Rounding down would give -2 here.
  EXPECT_EQ(idleExitMessage(-1.5), "idle for -1 s, exiting");
  // Infinity and 1e300 fit no integer type, so these are printed as floating-point numbers.
  EXPECT_EQ(idleExitMessage(-INFINITY), "idle for -inf s, exiting");
  EXPECT_EQ(idleExitMessage(1e300), "idle for 1e+300 s, exiting");
}

}  // namespace
}  // namespace helper
