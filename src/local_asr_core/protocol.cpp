/*
 * Converts commands and events to and from one-line JSON, and audio samples to and from base64.
 * Decoding runs in two stages: parseRecord scans the line, checks that it is an object and settles
 * its kind, then the typed field readers take the other members out one by one and reject a wrong
 * type. Encoding hands the fields to a JSONObjectWriter, which skips absent ones. No state is kept
 * between calls; a record being read lives in a local Members value.
 */
#include "local_asr_core/protocol.h"

#include "local_asr_core/base64.h"
#include "local_asr_core/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <span>

#include "local_asr_core/json_scanner.h"

namespace local_asr_core::LocalASRProtocol {
namespace {

// The order must match Command::Kind, and the next list Event::Kind: kindNamed casts an index to
// the enum and rawValue uses the enum as an index, so a swapped name would silently change
// meanings.
constexpr std::array<std::string_view, 5> commandKindNames = {"begin", "audio", "finish", "cancel", "ping"};
constexpr std::array<std::string_view, 6> eventKindNames = {"ready", "partial", "final", "error", "fatal", "pong"};

template <typename Kind, size_t N>
std::optional<Kind> kindNamed(const std::array<std::string_view, N>& names, std::string_view raw) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == raw) return static_cast<Kind>(i);
  }
  return std::nullopt;
}

// Levels of nested objects and arrays, the record itself included. Records are
// flat; deeper nesting can only come from unknown keys.
constexpr int maxNestingDepth = 64;

// Longest piece of input quoted in a reason.
constexpr size_t maxQuotedLength = 200;

// `text` shortened at a UTF-8 character boundary, for quoting in a reason.
std::string shortened(std::string_view text) {
  // Up to 200 bytes are quoted whole. Beyond that the cut moves back while it stands on a
  // continuation byte: if a three-byte character occupies bytes 199 to 201, the cut goes from 200
  // to 199 and the character is left out entirely.
  if (text.size() <= maxQuotedLength) return std::string(text);
  size_t cut = maxQuotedLength;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

// A record's known members, indexed like the key list it was read with.
struct Members {
  // The word that opens each reason, "command" or "event".
  const char* record;
  std::span<const std::string_view> keys;
  std::vector<std::optional<JSONValue>> values;

  // The value of `key`, or nothing when it is missing or null.
  JSONValue* present(std::string_view key) {
    // A linear search is enough for lists of at most nine keys. The position in `keys` is also the
    // position in `values`, because scanRecord returns one entry per wanted key.
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) {
        auto& value = values[i];
        // The pointer leads into `values` and is not const, so stringField can move the text out
        // instead of copying it.
        return value && value->type != JSONType::null ? &*value : nullptr;
      }
    }
    return nullptr;
  }
};

// The line as a JSON object with a valid `t` (the first of `keys`), and that kind.
// Values of other keys are checked for syntax and depth but never stored.
template <typename Kind, size_t N>
std::pair<Members, Kind> parseRecord(std::string_view line, const char* record,
                                     std::span<const std::string_view> keys,
                                     const std::array<std::string_view, N>& kindNames) {
  // No valid JSON text holds a raw NUL byte.
  if (line.find('\0') != std::string_view::npos) throw DecodeError("the line contains a NUL byte");
  ScannedRecord scanned;
  try {
    scanned = scanRecord(line, keys, maxNestingDepth);
  } catch (const JSONDepthError& error) {
    // Too deep a nesting keeps its own wording, since such a line may still be valid JSON.
    throw DecodeError(error.what());
  } catch (const JSONSyntaxError& error) {
    throw DecodeError(std::string("the line is not valid JSON: ") + error.what());
  }
  if (scanned.type != JSONType::object) {
    throw DecodeError(std::string("the line must be one JSON object, not ") +
                      std::string(typeName(scanned.type)));
  }
  Members members{record, keys, std::move(scanned.wanted)};
  // Index 0 is `t` because both key lists begin with it. The entry is read directly and not
  // through present(), so that a null `t` is reported as a wrong type and only a missing one as
  // having no field.
  const auto& kind = members.values[0];
  if (!kind) throw DecodeError(std::string(record) + " has no \"t\" field");
  if (kind->type != JSONType::string) {
    throw DecodeError(std::string(record) + " field \"t\" must be a string, not " +
                      std::string(typeName(kind->type)));
  }
  const std::optional<Kind> parsed = kindNamed<Kind>(kindNames, kind->text);
  if (!parsed) {
    throw DecodeError(std::string(record) + " field \"t\" has the unknown kind \"" +
                      shortened(kind->text) + "\"");
  }
  return {std::move(members), *parsed};
}

DecodeError fieldError(const Members& members, std::string_view key, const std::string& problem) {
  return DecodeError(std::string(members.record) + " field \"" + std::string(key) + "\" " + problem);
}

// Moves the text out of `members`, so each key may be read only once per record. Missing and null
// both give nothing, while "" gives an empty string.
std::optional<std::string> stringField(Members& members, std::string_view key) {
  JSONValue* value = members.present(key);
  if (value == nullptr) return std::nullopt;
  if (value->type != JSONType::string) {
    throw fieldError(members, key,
                     "must be a string or null, not " + std::string(typeName(value->type)));
  }
  return std::move(value->text);
}

// Integers may also be written in float notation (3.0, 3e2) when the value is
// integral and exactly representable (magnitude at most 2^53).
std::optional<int64_t> integerField(Members& members, std::string_view key) {
  const JSONValue* value = members.present(key);
  if (value == nullptr) return std::nullopt;
  if (value->type != JSONType::number) {
    throw fieldError(members, key,
                     "must be an integer or null, not " + std::string(typeName(value->type)));
  }
  const std::string& text = value->text;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // Plain digits are read as an integer, not through a double, so that values above 2^53 such as
  // 9007199254740993 keep their last digit.
  if (text.find_first_of(".eE") == std::string::npos) {
    int64_t integer = 0;
    if (std::from_chars(first, last, integer).ec == std::errc()) return integer;
    // This second attempt only chooses the clearer reason: 9223372036854775808 fits unsigned but
    // not signed 64 bits. Numbers beyond even that, or below the signed minimum, go on to the
    // floating check and are rejected there by the limit.
    uint64_t unsignedValue = 0;
    if (std::from_chars(first, last, unsignedValue).ec == std::errc()) {
      throw fieldError(members, key, "is beyond the signed 64-bit range");
    }
  }
  constexpr double exactLimit = 9007199254740992.0;  // 2^53
  double floating = 0;
  // For example, 3e2 gives 300 and passes, 2.5 differs from its truncated value, and 1e400 fails
  // with a range error. The limit also keeps the final cast to int64_t within range.
  const auto parsed = std::from_chars(first, last, floating);
  if (parsed.ec != std::errc() || floating != std::trunc(floating) ||
      std::fabs(floating) > exactLimit) {
    throw fieldError(members, key,
                     "must be a whole number (in float notation at most 2^53 in magnitude)");
  }
  return static_cast<int64_t>(floating);
}

// "t" must stay first in both lists, because parseRecord takes the kind from index 0. The order of
// the rest is free, as they are looked up by name.
constexpr std::array<std::string_view, 5> commandKeys = {"t", "sid", "context", "latin", "pcm"};
constexpr std::array<std::string_view, 9> eventKeys = {
    "t", "sid", "text", "fixed", "language", "ms", "audioMs", "message", "version"};

}  // namespace

// at() throws std::out_of_range for an enum value that has no name in the list.
std::string_view rawValue(Command::Kind kind) { return commandKindNames.at(static_cast<size_t>(kind)); }
std::string_view rawValue(Event::Kind kind) { return eventKindNames.at(static_cast<size_t>(kind)); }

std::optional<Command::Kind> commandKind(std::string_view raw) {
  return kindNamed<Command::Kind>(commandKindNames, raw);
}

std::optional<Event::Kind> eventKind(std::string_view raw) { return kindNamed<Event::Kind>(eventKindNames, raw); }

Command decodeCommand(std::string_view jsonLine) {
  auto [members, kind] = parseRecord<Command::Kind>(jsonLine, "command", commandKeys, commandKindNames);
  // Fields are read in separate statements so that the order is fixed: when several have a wrong
  // type, the first one read here is the one named in the error.
  auto sid = stringField(members, "sid");
  auto context = stringField(members, "context");
  auto latin = stringField(members, "latin");
  return Command(kind, std::move(sid), std::move(context), std::move(latin),
                 stringField(members, "pcm"));
}

Event decodeEvent(std::string_view jsonLine) {
  auto [members, kind] = parseRecord<Event::Kind>(jsonLine, "event", eventKeys, eventKindNames);
  auto sid = stringField(members, "sid");
  auto text = stringField(members, "text");
  auto fixed = integerField(members, "fixed");
  auto language = stringField(members, "language");
  auto ms = integerField(members, "ms");
  auto audioMs = integerField(members, "audioMs");
  auto message = stringField(members, "message");
  return Event(kind, std::move(sid), std::move(text), fixed, std::move(language), ms, audioMs,
               std::move(message), integerField(members, "version"));
}

std::string encodeCommand(const Command& command) {
  JSONObjectWriter writer;
  // Written first and as a plain string view, so it is present in every record; the optional
  // fields that follow leave no trace when they are absent.
  writer.field("t", rawValue(command.t));
  writer.field("sid", command.sid);
  writer.field("context", command.context);
  writer.field("latin", command.latin);
  writer.field("pcm", command.pcm);
  return writer.take();
}

std::string encodeEvent(const Event& event) {
  JSONObjectWriter writer;
  writer.field("t", rawValue(event.t));
  writer.field("sid", event.sid);
  writer.field("text", event.text);
  writer.field("fixed", event.fixed);
  writer.field("language", event.language);
  writer.field("ms", event.ms);
  writer.field("audioMs", event.audioMs);
  writer.field("message", event.message);
  writer.field("version", event.version);
  return writer.take();
}

std::vector<float> decodePCM(std::string_view base64) {
  const std::optional<std::vector<uint8_t>> bytes = decodeBase64(base64);
  if (!bytes) return {};
  // Integer division drops a trailing odd byte: 5 bytes give 2 samples.
  std::vector<float> samples(bytes->size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    // The low byte comes first, and the cast to int16_t restores the sign: bytes 0x00 0x80 form
    // 0x8000, which is -32768 and becomes -1.0. The largest value, 32767, stays just below 1.0.
    const auto value = static_cast<int16_t>((*bytes)[2 * i] | ((*bytes)[2 * i + 1] << 8));
    samples[i] = static_cast<float>(value) / 32768.0f;
  }
  return samples;
}

std::string encodePCM(std::span<const int16_t> samples) {
  std::string bytes(samples.size() * 2, '\0');
  for (size_t i = 0; i < samples.size(); ++i) {
    // The unsigned form makes the shift yield the plain high byte for negative samples too: -2
    // becomes 0xFFFE and is stored as 0xFE, 0xFF.
    const auto value = static_cast<uint16_t>(samples[i]);
    bytes[2 * i] = char(value & 0xff);
    bytes[2 * i + 1] = char(value >> 8);
  }
  return encodeBase64(bytes);
}

}  // namespace local_asr_core::LocalASRProtocol
