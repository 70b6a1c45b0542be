// `qwen3-asr stream`: starts the helper as a host would and streams a recording or
// standard input to it, showing the transcript live and the latencies at the end.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio_chunks.h"
#include "command.h"
#include "helper_path.h"
#include "local_asr_core/helper_process.h"
#include "stream_output.h"

#if defined(__APPLE__)
#include <libproc.h>
#include <mach/mach_time.h>
#endif

namespace {

using local_asr_core::HelperProcess;
using local_asr_core::HelperProcessError;
using local_asr_core::LocalASRProtocol::Command;
using local_asr_core::LocalASRProtocol::Event;
using Clock = std::chrono::steady_clock;
using qwen3_asr_tool::OutputStyle;

constexpr const char* kUsage =
    "--model-dir DIR --model-id ID [--config FILE] [--language L] [--context TEXT] [--fast] "
    "[--json] FILE.wav|-";

constexpr const char* kHelp =
    "usage: qwen3-asr stream --model-dir DIR --model-id ID [options] FILE.wav|-\n"
    "\n"
    "Starts TolvanLocalASR as a host application would and streams the audio to it in\n"
    "100 ms chunks, in real time: a WAV file (16000 Hz, mono, 16-bit PCM) or, for '-',\n"
    "raw 16 kHz mono 16-bit little-endian PCM from standard input. On a terminal the\n"
    "transcript shows live on one line, committed text plain and the draft dimmed;\n"
    "otherwise each event's text is printed on its own line. Ctrl-C ends the audio and\n"
    "waits for the final transcript. Then a summary: audio length, time to ready,\n"
    "partial latency (from sending the oldest audio a partial is the first to cover to\n"
    "receiving it; median and 95th percentile), the final delay (from sending finish to\n"
    "receiving the final), the final's decode time, the real-time factor (first audio\n"
    "sent to final received, over the audio's length) and the helper's CPU time (user +\n"
    "system, from begin to the final, so without loading the model) per second of audio,\n"
    "n/a where the system does not tell it. With --json the summary is one JSON line,\n"
    "which holds these two as finalDelayMs and cpuSecondsPerAudioSecond (null: unknown).\n"
    "\n"
    "  --model-dir DIR    model directory: *.safetensors and the tokenizer files (required)\n"
    "  --model-id ID      model identifier; its size and bit width pick the shapes (required)\n"
    "  --config FILE      JSON shapes replacing the identifier's (make-model's tiny models)\n"
    "  --language L       language name reported for text in Latin letters, e.g. English\n"
    "  --context TEXT     names or topic that bias recognition\n"
    "  --fast             send the audio as fast as possible instead of in real time\n"
    "  --json             print the raw events and the summary as JSON lines\n"
    "  --helper PATH      the helper to start (default: TolvanLocalASR beside qwen3-asr)\n"
    "  --verbose          let the helper's diagnostics through to standard error\n"
    "\n"
    "example:\n"
    "  arecord -q -f S16_LE -r 16000 -c 1 -t raw | qwen3-asr stream --model-dir ~/models/asr \\\n"
    "      --model-id orvane/Qwen3-ASR-0.6B-MLX-4bit -\n";

// The value 2 travels through parseOptions and runStream as the exit code, apart from 1 for a
// failed stream and 130 for an interrupted start.
int usageError(const std::string& message) {
  std::fprintf(stderr, "qwen3-asr stream: %s\n\n%s", message.c_str(), kHelp);
  return 2;
}

struct StreamOptions {
  // hasContext tells an empty `--context` from none at all. The other strings have no such flag:
  // empty means not given.
  std::string modelDir, modelId, config, language, context, file, helper;
  bool fast = false, json = false, verbose = false, hasContext = false;
};

// The options of args, or the exit code of a usage error.
std::optional<int> parseOptions(const std::vector<std::string>& args, StreamOptions& o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Options without a value resolve to the field they set; a null pointer sends the argument on
    // to the tests below.
    bool* flag = arg == "--fast"      ? &o.fast
                 : arg == "--json"    ? &o.json
                 : arg == "--verbose" ? &o.verbose
                                      : nullptr;
    if (flag) {
      *flag = true;
      continue;
    }
    // A single leading dash does not make an option here, so such a name is taken as the audio
    // file.
    if (arg == "-" || !arg.starts_with("--")) {
      if (!o.file.empty()) return usageError("give one audio file or '-', not two");
      o.file = arg;
      continue;
    }
    // arg is a reference to the element itself, so it still names the option after i moves on. The
    // next argument is taken as the value whatever it looks like: `--language --json` sets the
    // language to "--json".
    if (++i == args.size()) return usageError(arg + " needs a value");
    const std::string& value = args[i];
    if (arg == "--model-dir")
      o.modelDir = value;
    else if (arg == "--model-id")
      o.modelId = value;
    else if (arg == "--config")
      o.config = value;
    else if (arg == "--language")
      o.language = value;
    else if (arg == "--context")
      o.context = value, o.hasContext = true;
    else if (arg == "--helper")
      o.helper = value;
    else
      return usageError("unknown option " + arg);
  }
  if (o.modelDir.empty()) return usageError("--model-dir is required");
  if (o.modelId.empty()) return usageError("--model-id is required");
  if (o.file.empty()) return usageError("give a WAV file, or '-' for raw PCM on standard input");
  return std::nullopt;
}

// The signal handler may interrupt the program anywhere, so it does nothing but write this flag,
// whose type the standard allows a handler to write. The loops of StreamRun test it.
volatile std::sig_atomic_t interrupted = 0;

// The first Ctrl-C sets `interrupted` and interrupts waits; a second one ends the tool.
void catchInterrupt() {
  struct sigaction action {};
  action.sa_handler = [](int) { interrupted = 1; };
  action.sa_flags = SA_RESETHAND;  // no SA_RESTART: reads and polls return early
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
}

// Asks about standard output, where the transcript goes, and falls back to 80 when that is no
// terminal or reports no width. runStream calls it once, so a later resize has no effect on the
// live line.
int terminalColumns() {
  winsize size{};
  return ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
}

// The user + system CPU seconds that process `pid` has used so far, or nothing when
// the system does not tell.
std::optional<double> cpuSeconds(pid_t pid) {
#if defined(__linux__)
  // utime and stime are the 14th and 15th fields of /proc/<pid>/stat, in clock ticks;
  // the 2nd, the program's name in parentheses, may hold spaces.
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(file, stat);
  // The name may itself contain a closing parenthesis, so the last one in the line marks its end.
  // A process that is gone leaves the line empty, which ends here with no value.
  const size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(nameEnd + 1));
  std::string skipped;
  // What follows the name starts at field 3, so eleven fields (3 to 13) are skipped and the next
  // two reads give fields 14 and 15.
  for (int field = 3; field < 14; ++field) fields >> skipped;
  unsigned long long user = 0, system = 0;
  if (!(fields >> user >> system)) return std::nullopt;
  // With 100 ticks per second, 150 user and 50 system ticks make 2.0 seconds.
  return double(user + system) / double(::sysconf(_SC_CLK_TCK));
#elif defined(__APPLE__)
  // The times are in Mach absolute time units (nanoseconds on Intel only).
  rusage_info_v0 usage{};
  if (::proc_pid_rusage(pid, RUSAGE_INFO_V0, reinterpret_cast<rusage_info_t*>(&usage)) != 0)
    return std::nullopt;
  mach_timebase_info_data_t timebase{};
  ::mach_timebase_info(&timebase);
  // numer / denom turns the units into nanoseconds, and 1e9 turns those into seconds. With a
  // timebase of 125/3, 24,000,000 units are 1 second.
  return double(usage.ri_user_time + usage.ri_system_time) * timebase.numer / timebase.denom / 1e9;
#else
  (void)pid;
  return std::nullopt;
#endif
}

// Why the stream failed: the helper's own message or how it ended.
struct StreamFailure {
  // The type does not derive from std::exception, so runStream catches it separately.
  std::string message;
};

// Runs one transcription over one helper process: awaitReady first, then stream once, which ends
// by waiting for the helper to exit. The class starts no thread of its own; it sends audio and
// handles events in turn, and receiveOne is the one place where events are read, measured and
// shown. The output object is borrowed and must outlive the run.
class StreamRun {
 public:
  StreamRun(const StreamOptions& o, qwen3_asr_tool::StreamOutput& output)
      : helper_(commandLine(o), !o.verbose), output_(output) {}

  // Waits for `ready`; false when Ctrl-C came first.
  bool awaitReady() {
    const auto started = Clock::now();
    if (!await(Event::Kind::ready)) return false;
    summary_.readyMs = milliseconds(Clock::now() - started);
    return true;
  }

  // Streams every chunk (paced in real time unless `fast`) until the audio or Ctrl-C
  // ends it, then sends finish and waits for the final.
  void stream(qwen3_asr_tool::AudioChunks& audio, const StreamOptions& o) {
    // Read after `ready` and before `begin`, so that the CPU time spent loading the model stays
    // out of the figure.
    cpuAtBegin_ = cpuSeconds(helper_.pid());
    // The same id "1" goes with begin, audio and finish, tying them to one transcription. A
    // context is passed on even when empty, as long as the option was given.
    send(Command(Command::Kind::begin, "1", o.hasContext ? std::optional(o.context) : std::nullopt,
                 o.language.empty() ? std::nullopt : std::optional(o.language)));
    const auto start = Clock::now();
    size_t samples = 0;
    for (int64_t i = 0; !interrupted; ++i) {
      // Chunk i is due 100·i ms after the start, not 100 ms after the previous chunk, so small
      // delays do not add up: chunk 30 is due at 3.0 s. With `fast` there is no due time, and only
      // events already waiting are handled between chunks.
      handleEventsUntil(o.fast ? std::nullopt
                               : std::optional(start + std::chrono::milliseconds(100 * i)));
      // The wait above may have ended because of Ctrl-C, so the flag is tested again before
      // reading more audio, which could block on standard input.
      const auto chunk = interrupted ? std::nullopt : audio.next();
      if (!chunk) break;
      send(Command(Command::Kind::audio, "1", std::nullopt, std::nullopt,
                   local_asr_core::LocalASRProtocol::encodePCM(*chunk)));
      // Entry n is the send time of chunk n; receiveOne relies on this to measure latency.
      sent_.push_back(Clock::now());
      samples += chunk->size();
    }
    // Sent after the end of the audio and after Ctrl-C alike, since the loop below waits for a
    // final in both cases.
    send(Command(Command::Kind::finish, "1"));
    finishSentAt_ = Clock::now();
    // await returns false when a signal cuts the wait short, so the wait is simply resumed. A
    // second Ctrl-C meets the default action and ends the tool.
    while (!await(Event::Kind::final)) {
    }  // a first Ctrl-C only ends the audio
    completeSummary(samples);
    output_.summary(summary_);
    helper_.wait();
  }

 private:
  static std::vector<std::string> commandLine(const StreamOptions& o) {
    std::vector<std::string> line = {o.helper.empty() ? qwen3_asr_tool::helperPath() : o.helper,
                                     "--model-dir", o.modelDir, "--model-id", o.modelId};
    if (!o.config.empty()) line.insert(line.end(), {"--config", o.config});
    return line;
  }

  // Truncates to whole milliseconds, so 1.9 ms counts as 1.
  static int64_t milliseconds(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }

  // Adds the figures known once the final for `samples` samples of audio has arrived.
  void completeSummary(size_t samples) {
    // At 16000 samples per second, 40000 samples are 2.5 s.
    summary_.audioSeconds = double(samples) / 16000;
    summary_.finalDelayMs = milliseconds(finalAt_ - finishSentAt_);
    // Without audio the ratios below would divide by zero; rtf stays 0 and the CPU figure stays
    // unknown.
    if (samples == 0) return;
    // If the final comes 3000 ms after the first chunk was sent, 2.5 s of audio gives 1.2; values
    // below 1 are faster than real time.
    if (!sent_.empty())
      summary_.rtf = double(milliseconds(finalAt_ - sent_.front())) / 1000 / summary_.audioSeconds;
    if (cpuAtBegin_ && cpuAtFinal_)
      summary_.cpuSecondsPerAudioSecond = (*cpuAtFinal_ - *cpuAtBegin_) / summary_.audioSeconds;
  }

  void send(const Command& command) {
    try {
      helper_.send(command);
    } catch (const HelperProcessError&) {
      // A failed send usually means that the helper has ended, but its last events may still be
      // unread. Reading them first lets a fatal or error event supply the message, as receiveOne
      // throws it; only if the reading stops without a throw does the exit code below have to do.
      while (receiveOne(std::chrono::milliseconds(-1))) {
      }
      throw StreamFailure{exitMessage()};
    }
  }

  std::string exitMessage() {
    // Waits for the helper to exit in order to learn its code, so call it only once the helper is
    // known to be ending.
    return "the helper exited with code " + std::to_string(helper_.wait()) + " unexpectedly";
  }

  // Receives and handles one event; false when none came within `timeout`.
  bool receiveOne(std::chrono::milliseconds timeout) {
    const std::optional<Event> e = helper_.receive(timeout);
    if (!e) {
      // An empty result has several causes: the time ran out, a signal arrived or the helper
      // closed its output. Only the last is a failure; callers handle the others.
      if (helper_.outputEnded()) throw StreamFailure{exitMessage()};
      return false;
    }
    // An `error` event ends the run just as `fatal` does; neither reaches the output object.
    if (e->t == Event::Kind::fatal || e->t == Event::Kind::error)
      throw StreamFailure{"the helper says: " + e->message.value_or("(no message)")};
    if (e->t == Event::Kind::partial) {
      ++summary_.partials;
      // Latency runs from the oldest chunk sent since the previous partial. If chunks 0 to 4 are
      // out when a partial arrives, it is measured from chunk 0 and the index becomes 5; the next
      // one is measured from chunk 5. A partial with no new chunk before it is counted but adds no
      // latency.
      if (firstUncovered_ < sent_.size())
        summary_.partialLatenciesMs.push_back(
            double(milliseconds(Clock::now() - sent_[firstUncovered_])));
      firstUncovered_ = sent_.size();
    }
    if (e->t == Event::Kind::final) {
      finalAt_ = Clock::now();
      // Taken at once, before stream waits for the helper's exit, while its pid can still be
      // looked up.
      cpuAtFinal_ = cpuSeconds(helper_.pid());
      summary_.finalMs = e->ms.value_or(0);
    }
    // await compares this right after receiveOne returns true, so it must be set for every event
    // that gets this far.
    last_ = e->t;
    output_.event(*e);
    return true;
  }

  // Handles the events that arrive until `due`, or those already there without one.
  void handleEventsUntil(std::optional<Clock::time_point> due) {
    if (!due) {
      // A timeout of zero polls, so the loop stops as soon as nothing is waiting.
      while (!interrupted && receiveOne(std::chrono::milliseconds(0))) {
      }
      return;
    }
    // The remaining time is rounded up: 0.4 ms becomes 1 ms, where rounding down would give 0 and
    // spin until the due time. A wait that ends early only leads to another look at the clock.
    while (!interrupted && Clock::now() < *due)
      receiveOne(std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()));
  }

  // Handles events until one of `kind` arrives; false when Ctrl-C interrupted the wait.
  bool await(Event::Kind kind) {
    for (;;) {
      // Events of other kinds are handled and shown on the way; they just do not end the wait.
      if (!receiveOne(std::chrono::milliseconds(-1))) return false;
      if (last_ == kind) return true;
    }
  }

  HelperProcess helper_;
  qwen3_asr_tool::StreamOutput& output_;
  qwen3_asr_tool::StreamSummary summary_;
  std::vector<Clock::time_point> sent_;
  // Index into sent_ of the oldest chunk sent since the last partial; equal to its size when there
  // is none.
  size_t firstUncovered_ = 0;
  Clock::time_point finishSentAt_, finalAt_;
  std::optional<double> cpuAtBegin_, cpuAtFinal_;  // the helper's CPU seconds then
  // The starting value has no meaning, since await reads this only after an event has replaced it.
  Event::Kind last_ = Event::Kind::pong;
};

int runStream(const std::vector<std::string>& args) {
  StreamOptions o;
  if (const auto code = parseOptions(args, o)) return *code;
  try {
    // Opened before the helper is started, so an exception over the audio source ends the command
    // without loading a model.
    qwen3_asr_tool::AudioChunks audio(o.file);
    const OutputStyle style = o.json                    ? OutputStyle::json
                              : ::isatty(STDOUT_FILENO) ? OutputStyle::liveLine
                                                        : OutputStyle::lines;
    qwen3_asr_tool::StreamOutput output(style, stdout, terminalColumns());
    // Installed before the helper exists, so that Ctrl-C during the model's loading makes
    // awaitReady return false.
    catchInterrupt();
    StreamRun run(o, output);
    // 130 is the shell convention for a program ended by SIGINT: 128 + 2.
    if (!run.awaitReady()) return 130;
    run.stream(audio, o);
    return 0;
  } catch (const StreamFailure& f) {
    // The leading newline moves off a live line that may still hold a partial transcript.
    std::fprintf(stderr, "\nqwen3-asr stream: %s\n", f.message.c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qwen3-asr stream: %s\n", e.what());
    return 1;
  }
}

const qwen3_asr_tool::Registration registration{
    "stream", kUsage, "stream audio through the helper as a host would, showing the text live",
    kHelp, runStream};

}  // namespace
