// A one-pass reader of one JSON text (RFC 8259) that keeps only the top-level members
// a record uses: every other value is checked and skipped without being stored.
// Internal to this library. Stateless.
//
// Time is linear in the text's length; memory beyond the text is the decoded wanted
// members (at most the text's length) and a stack bounded by the depth limit.
#pragma once

#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace local_asr_core {

enum class JSONType { null, boolean, number, string, array, object };

// "null", "boolean", "number", "string", "array" or "object".
std::string_view typeName(JSONType type);

// A kept member's value: its type, and for a string its decoded text (UTF-8), for a
// number its text as written (an overflowing number is valid JSON here).
struct JSONValue {
  JSONType type;
  std::string text;
};

// What `scanRecord` found: the type of the whole text and, for each wanted key, the
// value of the last top-level member with that key (only when the text is an object).
struct ScannedRecord {
  JSONType type;
  std::vector<std::optional<JSONValue>> wanted;
};

// Thrown for invalid JSON; what() is the reason in one sentence with the byte offset.
class JSONSyntaxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown when values nest deeper than the limit; what() says so.
class JSONDepthError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads `text` as one JSON value, nesting at most `maxDepth` levels of objects and
// arrays (the outermost included). Strings must be valid UTF-8 without raw control
// characters; escapes are decoded (surrogate pairs joined, a lone surrogate is an
// error). Throws JSONSyntaxError or JSONDepthError.
ScannedRecord scanRecord(std::string_view text, std::span<const std::string_view> wantedKeys,
                         int maxDepth);

}  // namespace local_asr_core
