#include "local_asr_core/protocol.h"

#include "local_asr_core/base64.h"
#include "local_asr_core/json_writer.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <limits>

namespace local_asr_core::LocalASRProtocol {
namespace {

using nlohmann::json;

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

// Longest piece of a JSON library message quoted in a reason (it may echo input).
constexpr size_t maxQuotedLength = 200;

// `text` shortened at a UTF-8 character boundary, for quoting in a reason.
std::string shortened(std::string_view text) {
  if (text.size() <= maxQuotedLength) return std::string(text);
  size_t cut = maxQuotedLength;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

// The JSON library's message without its "[json.exception...] " tag.
std::string readableParseError(std::string_view message) {
  const size_t tagEnd = message.find("] ");
  return shortened(tagEnd == std::string_view::npos ? message : message.substr(tagEnd + 2));
}

// The line as a JSON object with a valid `t`, and that kind.
template <typename Kind, size_t N>
std::pair<json, Kind> parseRecord(std::string_view line, const char* record,
                                  const std::array<std::string_view, N>& kindNames) {
  // No valid JSON text holds a raw NUL byte, and the JSON parser would stop at one.
  if (line.find('\0') != std::string_view::npos) throw DecodeError("the line contains a NUL byte");
  json object;
  try {
    object = json::parse(line.begin(), line.end(), [](int depth, json::parse_event_t, json&) {
      if (depth >= maxNestingDepth) {  // depth counts from 0 at the record
        throw DecodeError("the line nests JSON values deeper than " + std::to_string(maxNestingDepth) + " levels");
      }
      return true;
    });
  } catch (const json::exception& error) {
    throw DecodeError(std::string("the line is not valid JSON: ") + readableParseError(error.what()));
  }
  if (!object.is_object()) {
    throw DecodeError(std::string("the line must be one JSON object, not ") + object.type_name());
  }
  const auto kind = object.find("t");
  if (kind == object.end()) throw DecodeError(std::string(record) + " has no \"t\" field");
  if (!kind->is_string()) {
    throw DecodeError(std::string(record) + " field \"t\" must be a string, not " + kind->type_name());
  }
  const std::string& raw = kind->get_ref<const std::string&>();
  const std::optional<Kind> parsed = kindNamed<Kind>(kindNames, raw);
  if (!parsed) {
    throw DecodeError(std::string(record) + " field \"t\" has the unknown kind \"" + shortened(raw) + "\"");
  }
  return {std::move(object), *parsed};
}

// The value of `key`, or nothing when it is missing or null.
const json* presentValue(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::optional<std::string> stringField(const json& object, const char* record, const char* key) {
  const json* value = presentValue(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) {
    throw DecodeError(std::string(record) + " field \"" + key + "\" must be a string or null, not " +
                      value->type_name());
  }
  return value->get<std::string>();
}

// Integers may also be written in float notation (3.0, 3e2) when the value is
// integral and exactly representable (magnitude at most 2^53).
std::optional<int64_t> integerField(const json& object, const char* record, const char* key) {
  const json* value = presentValue(object, key);
  if (value == nullptr) return std::nullopt;
  const auto reject = [&](const std::string& problem) {
    return DecodeError(std::string(record) + " field \"" + key + "\" " + problem);
  };
  if (value->is_number_unsigned()) {
    const auto unsignedValue = value->get<uint64_t>();
    if (unsignedValue > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      throw reject("is beyond the signed 64-bit range");
    }
    return static_cast<int64_t>(unsignedValue);
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  if (value->is_number_float()) {
    constexpr double exactLimit = 9007199254740992.0;  // 2^53
    const auto floating = value->get<double>();
    if (floating != std::trunc(floating) || std::fabs(floating) > exactLimit) {
      throw reject("must be a whole number (in float notation at most 2^53 in magnitude)");
    }
    return static_cast<int64_t>(floating);
  }
  throw reject(std::string("must be an integer or null, not ") + value->type_name());
}

}  // namespace

std::string_view rawValue(Command::Kind kind) { return commandKindNames.at(static_cast<size_t>(kind)); }
std::string_view rawValue(Event::Kind kind) { return eventKindNames.at(static_cast<size_t>(kind)); }

std::optional<Command::Kind> commandKind(std::string_view raw) {
  return kindNamed<Command::Kind>(commandKindNames, raw);
}

std::optional<Event::Kind> eventKind(std::string_view raw) { return kindNamed<Event::Kind>(eventKindNames, raw); }

Command decodeCommand(std::string_view jsonLine) {
  constexpr const char* record = "command";
  const auto [object, kind] = parseRecord<Command::Kind>(jsonLine, record, commandKindNames);
  return Command(kind, stringField(object, record, "sid"), stringField(object, record, "context"),
                 stringField(object, record, "latin"), stringField(object, record, "pcm"));
}

Event decodeEvent(std::string_view jsonLine) {
  constexpr const char* record = "event";
  const auto [object, kind] = parseRecord<Event::Kind>(jsonLine, record, eventKindNames);
  return Event(kind, stringField(object, record, "sid"), stringField(object, record, "text"),
               integerField(object, record, "fixed"), stringField(object, record, "language"),
               integerField(object, record, "ms"), integerField(object, record, "audioMs"),
               stringField(object, record, "message"), integerField(object, record, "version"));
}

std::string encodeCommand(const Command& command) {
  JSONObjectWriter writer;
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
  std::vector<float> samples(bytes->size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto value = static_cast<int16_t>((*bytes)[2 * i] | ((*bytes)[2 * i + 1] << 8));
    samples[i] = static_cast<float>(value) / 32768.0f;
  }
  return samples;
}

}  // namespace local_asr_core::LocalASRProtocol
