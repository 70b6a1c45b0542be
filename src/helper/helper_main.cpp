#include "helper/helper_main.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "helper/command_queue.h"
#include "helper/dispatch_loop.h"
#include "helper/intake.h"
#include "helper/output.h"

namespace helper {
namespace {

using local_asr_core::LocalASRProtocol::Event;

[[noreturn]] void exitProcess(int code) {
  std::fflush(nullptr);
  // No orderly tear-down: the intake thread may still be blocked in read(2).
  std::_Exit(code);
}

int64_t millisecondsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<int64_t>(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1000);
}

}  // namespace

std::vector<float> warmUpTone() {
  std::vector<float> samples(16000);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<float>(std::sin(static_cast<double>(i) * 0.05)) * 0.01f;
  }
  return samples;
}

void runHelper(const std::vector<std::string>& args, const RecogniserLoader& load) {
  // A host that closes its end of a pipe makes writes fail instead of killing us;
  // the end of standard input then ends the process in order.
  std::signal(SIGPIPE, SIG_IGN);

  std::optional<EventChannel> channel;
  try {
    openMissingStandardDescriptors();
    channel = EventChannel::takeOverStdout();
  } catch (const std::exception& e) {
    log(std::string("cannot keep standard output for events: ") + e.what());
    exitProcess(1);
  }
  const auto emit = [&](const Event& event) { channel->emit(event); };

  const auto options = readOptions(args);
  if (!options) {
    emit(Event(Event::Kind::fatal, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
               std::nullopt, std::nullopt, std::string(kUsage)));
    exitProcess(2);
  }

  const auto start = std::chrono::steady_clock::now();
  Recogniser recogniser;
  try {
    recogniser = load(*options);
    // The warm-up is the first real decode: a model that cannot run fails here.
    const auto tone = warmUpTone();
    recogniser.newDecoder(StaleCheck())
        ->decode({tone, 0, static_cast<int64_t>(tone.size())}, std::nullopt, std::nullopt);
  } catch (const std::exception& e) {
    emit(Event(Event::Kind::fatal, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
               std::nullopt, std::nullopt, std::string("load failed: ") + e.what()));
    exitProcess(1);
  }
  if (recogniser.clearCache) recogniser.clearCache();
  emit(Event(Event::Kind::ready, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
             millisecondsSince(start), std::nullopt, std::nullopt,
             local_asr_core::LocalASRProtocol::version));
  log("ready: " + options->modelId + " in " + std::to_string(millisecondsSince(start)) + " ms");

  // The queue outlives every thread: the process ends with _Exit, never by return.
  auto* queue = new CommandQueue;
  std::thread([queue] { runIntake(STDIN_FILENO, *queue); }).detach();

  DispatchLoop loop({*queue, emit, recogniser.newDecoder, options->sessionConfig, options->idleSeconds,
                     recogniser.clearCache});
  exitProcess(loop.run());
}

}  // namespace helper
