// The JSON writer of the wire records: compact objects whose strings escape
// "/" as "\/" as well as the quotation mark, the reverse solidus and control
// characters, and keep non-ASCII text as raw UTF-8. Internal to this library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace local_asr_core {

// Appends `text` as a JSON string literal (with its quotation marks) to `out`.
// Ill-formed UTF-8 in `text` is written as U+FFFD, so the output is always
// valid JSON.
void appendJSONString(std::string& out, std::string_view text);

// Builds one compact JSON object, keys in call order; absent fields are left out.
class JSONObjectWriter {
 public:
  JSONObjectWriter() : out_("{") {}

  void field(std::string_view key, std::string_view value);
  void field(std::string_view key, const std::optional<std::string>& value);
  void field(std::string_view key, const std::optional<int64_t>& value);

  // The finished object text. The writer is left empty.
  std::string take();

 private:
  void key(std::string_view key);

  std::string out_;
};

}  // namespace local_asr_core
