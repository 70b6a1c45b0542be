// The process client against small shell programs standing in for the helper.
#include "local_asr_core/helper_process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace local_asr_core {
namespace {

using LocalASRProtocol::Command;
using LocalASRProtocol::Event;

std::vector<std::string> shell(const std::string& script) { return {"/bin/sh", "-c", script}; }

// Receives until the output ends.
std::vector<Event> drain(HelperProcess& helper) {
  std::vector<Event> events;
  while (auto e = helper.receive()) events.push_back(*e);
  EXPECT_TRUE(helper.outputEnded());
  return events;
}

TEST(HelperProcess, SendsMoreThanThePipesHoldBeforeReadingAnything) {
  // Every audio command comes back as a partial event of the same size: 20 MB each way,
  // so a client that only wrote would block on a full pipe.
  HelperProcess helper(shell("sed 's/^{\"t\":\"audio\"/{\"t\":\"partial\"/'"));
  const std::string pcm(100000, 'A');
  for (int i = 0; i < 200; ++i)
    helper.send(Command(Command::Kind::audio, std::to_string(i), std::nullopt, std::nullopt, pcm));
  EXPECT_EQ(helper.wait(), 0);
  const std::vector<Event> events = drain(helper);
  ASSERT_EQ(events.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(events[i].t, Event::Kind::partial);
    EXPECT_EQ(events[i].sid, std::to_string(i));
  }
}

TEST(HelperProcess, ReadsEventsSkipsOtherLinesAndReportsTheExit) {
  struct Case {
    std::string script;
    std::vector<Event> events;
    int exitCode;
  };
  const Event fatal(Event::Kind::fatal, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                    std::nullopt, std::nullopt, "load failed: no model");
  const Event ready(Event::Kind::ready, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 12,
                    std::nullopt, std::nullopt, 1);
  const std::vector<Case> cases = {
      {"echo not json; echo '{\"t\":\"fatal\",\"message\":\"load failed: no model\"}'; exit 1",
       {fatal},
       1},
      {"echo '{\"t\":\"ready\",\"ms\":12,\"version\":1}'; echo '{\"t\":\"nope\"}'; cat >/dev/null",
       {ready},
       0},
      {"kill -9 $$", {}, 128 + 9},
  };
  for (const Case& c : cases) {
    HelperProcess helper(shell(c.script));
    for (const Event& e : c.events) EXPECT_EQ(helper.receive(), e) << c.script;
    EXPECT_EQ(helper.wait(), c.exitCode) << c.script;
    EXPECT_EQ(drain(helper).size(), 0u) << c.script;
    EXPECT_EQ(helper.wait(), c.exitCode) << c.script;
  }
}

TEST(HelperProcess, ReceiveWaitsNoLongerThanAsked) {
  HelperProcess helper(shell("cat >/dev/null"));
  EXPECT_EQ(helper.receive(std::chrono::milliseconds(0)), std::nullopt);
  EXPECT_FALSE(helper.outputEnded());
}

TEST(HelperProcess, FailuresNameTheCause) {
  try {
    HelperProcess helper({"/nonexistent/TolvanLocalASR"});
    FAIL() << "started a missing program";
  } catch (const HelperProcessError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot start /nonexistent/TolvanLocalASR"),
              std::string::npos);
  }
  // A helper that stops reading, then keeps writing blank lines until its output closes.
  HelperProcess deaf(shell("exec 0<&-; echo '{\"t\":\"pong\"}'; while echo; do sleep 0.1; done"));
  EXPECT_EQ(deaf.receive(), Event(Event::Kind::pong));
  EXPECT_THROW(deaf.send(Command(Command::Kind::ping)), HelperProcessError);
  HelperProcess exited(shell("exit 0"));
  exited.wait();
  EXPECT_THROW(exited.send(Command(Command::Kind::ping)), HelperProcessError);
}

}  // namespace
}  // namespace local_asr_core
