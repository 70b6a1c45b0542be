/*
 * Builds one JSON object in a single string that starts as "{": each field that has a value adds a
 * comma if needed, an escaped key, a colon and the value, and take() closes the brace and hands
 * the text over. All strings, keys included, pass through one escaping routine. A writer serves
 * for one object, because take() leaves it without the opening brace.
 */
#include "local_asr_core/json_writer.h"

#include <utility>

#include "unicode_text/utf8.h"

namespace local_asr_core {
namespace {

void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  for (const char ch : text) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(ch) < 0x20) {
          out += "\\u00";
          out += hex[(ch >> 4) & 0xF];
          out += hex[ch & 0xF];
        } else {
          out += ch;
        }
    }
  }
}

}  // namespace

void appendJSONString(std::string& out, std::string_view text) {
  out += '"';
  // A result equal to the size means nothing ill-formed was found, so the usual case is escaped
  // without making a repaired copy.
  if (unicode_text::findInvalidUTF8(text) == text.size()) {
    appendEscaped(out, text);
  } else {
    appendEscaped(out, unicode_text::repairUTF8(text));
  }
  out += '"';
}

void JSONObjectWriter::key(std::string_view key) {
  // The text begins with "{", so a size above 1 means a member is already there and the next one
  // needs a comma.
  if (out_.size() > 1) out_ += ',';
  appendJSONString(out_, key);
  out_ += ':';
}

void JSONObjectWriter::field(std::string_view key, std::string_view value) {
  this->key(key);
  appendJSONString(out_, value);
}

void JSONObjectWriter::field(std::string_view key, const std::optional<std::string>& value) {
  if (value) field(key, std::string_view(*value));
}

void JSONObjectWriter::field(std::string_view key, const std::optional<int64_t>& value) {
  if (!value) return;
  this->key(key);
  out_ += std::to_string(*value);
}

std::string JSONObjectWriter::take() {
  out_ += '}';
  return std::exchange(out_, std::string());
}

}  // namespace local_asr_core
