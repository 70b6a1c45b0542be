// The wire records exchanged between a host application and the helper process,
// their JSON-line form in both directions, and the audio payload decoding.
//
// Every message is one compact JSON object on one line. Commands flow from the
// host to the helper, events from the helper to the host; both records can be
// written and read here, so the host side and the helper share one codec. The
// format is described for host developers in docs/protocol.md.
//
// Everything here is a stateless function or a plain value type: safe to call
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace local_asr_core::LocalASRProtocol {

// The protocol version, sent in the `ready` and `pong` events.
inline constexpr int64_t version = 1;

// Host to helper. Every field but `t` is optional; absent differs from "".
struct Command {
  enum class Kind { begin, audio, finish, cancel, ping };

  Kind t;
  std::optional<std::string> sid;      // session identifier chosen by the host
  std::optional<std::string> context;  // on begin: text that biases recognition
  std::optional<std::string> latin;    // on begin: language name for Latin-letter text
  std::optional<std::string> pcm;      // on audio: base64 of 16-bit little-endian PCM

  explicit Command(Kind t, std::optional<std::string> sid = std::nullopt,
                   std::optional<std::string> context = std::nullopt,
                   std::optional<std::string> latin = std::nullopt,
                   std::optional<std::string> pcm = std::nullopt)
      : t(t), sid(std::move(sid)), context(std::move(context)),
        latin(std::move(latin)), pcm(std::move(pcm)) {}

  bool operator==(const Command&) const = default;
};

// Helper to host. Every field but `t` is optional; integers are signed 64-bit.
struct Event {
  enum class Kind { ready, partial, final, error, fatal, pong };

  Kind t;
  std::optional<std::string> sid;       // the session the event belongs to
  std::optional<std::string> text;      // transcript so far (partial) or final transcript
  std::optional<int64_t> fixed;         // on partial: committed grapheme clusters at the start of text
  std::optional<std::string> language;  // on final: language used or detected
  std::optional<int64_t> ms;            // elapsed milliseconds (load on ready, decode on final)
  std::optional<int64_t> audioMs;       // on final: duration of the session's audio
  std::optional<std::string> message;   // on error and fatal: human-readable reason
  std::optional<int64_t> version;       // on ready and pong: the protocol version

  explicit Event(Kind t, std::optional<std::string> sid = std::nullopt,
                 std::optional<std::string> text = std::nullopt,
                 std::optional<int64_t> fixed = std::nullopt,
                 std::optional<std::string> language = std::nullopt,
                 std::optional<int64_t> ms = std::nullopt,
                 std::optional<int64_t> audioMs = std::nullopt,
                 std::optional<std::string> message = std::nullopt,
                 std::optional<int64_t> version = std::nullopt)
      : t(t), sid(std::move(sid)), text(std::move(text)), fixed(fixed),
        language(std::move(language)), ms(ms), audioMs(audioMs),
        message(std::move(message)), version(version) {}

  bool operator==(const Event&) const = default;
};

// The raw string of a kind ("begin", "partial", ...).
std::string_view rawValue(Command::Kind kind);
std::string_view rawValue(Event::Kind kind);

// The kind whose raw string is exactly `raw` (case-sensitive), or nothing.
std::optional<Command::Kind> commandKind(std::string_view raw);
std::optional<Event::Kind> eventKind(std::string_view raw);

// A line that does not hold a valid record; what() is the reason in one sentence.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads one record from the JSON text of one line (without its line feed).
// The line must be one JSON object; `t` is required and must be one of the
// record's kinds; other known keys may be missing or null (both: absent) and
// otherwise must have the field's type, or the whole line is rejected; unknown
// keys are ignored. Integer fields take integral numbers within signed 64 bits;
// float notation (3.0, 3e2) counts when its value is integral and at most 2^53
// in magnitude, where it is exact. A line holding a NUL byte or nesting values
// more than 64 levels deep (the record included) is rejected; the depth is
// checked while reading. The line is read in one pass (time linear in its
// length) and values of unknown keys are checked but never stored, so memory
// beyond the line is at most about its length (the strings of known keys); a
// number of any size is valid JSON under an unknown key. Throws DecodeError,
// whose what() names the problem, and nothing else but std::bad_alloc.
Command decodeCommand(std::string_view jsonLine);
Event decodeEvent(std::string_view jsonLine);

// Writes one record as compact JSON without the line feed: `t` first, absent
// fields left out, "/" written as "\/", control characters escaped, non-ASCII
// text as raw UTF-8; ill-formed UTF-8 is written as U+FFFD, so the text is
// always valid JSON.
std::string encodeCommand(const Command& command);
std::string encodeEvent(const Event& event);

// Decodes a `pcm` payload: strict base64 (RFC 4648 alphabet, length a multiple
// of 4, "=" padding only at the end, unused pad bits zero) of signed 16-bit
// little-endian PCM, each value v becoming v / 32768. Invalid base64 yields no
// samples; a trailing odd byte is ignored.
std::vector<float> decodePCM(std::string_view base64);

// The `pcm` payload of signed 16-bit samples: base64 of their little-endian bytes.
std::string encodePCM(std::span<const int16_t> samples);

}  // namespace local_asr_core::LocalASRProtocol
