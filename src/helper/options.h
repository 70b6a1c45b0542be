// Command-line options of the helper process.
//
// An option is found by exact, case-sensitive comparison with each argument (the
// program name included); its value is the argument right after the first match. An
// option given as the last argument counts as absent, a value is taken unchanged even
// when it looks like another option, and "--name=value" is not recognised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_asr_core/streaming_transcription.h"

namespace helper {

// The value of option `name` in `args`, or nothing, by the rules above.
std::optional<std::string> optionValue(const std::vector<std::string>& args, std::string_view name);

// An optional "+" or "-" and one or more ASCII digits, nothing else, within int64.
std::optional<int64_t> parseInteger(std::string_view text);

// A whole floating-point number in the C locale's syntax (decimal, hexadecimal,
// infinity and NaN forms); empty text, leading whitespace or trailing characters fail.
std::optional<double> parseFloat(std::string_view text);

struct HelperOptions {
  std::string modelDir;
  std::string modelId;
  double idleSeconds = 900;                                      // --idle-seconds
  int64_t cacheLimitBytes = 256LL << 20;                         // --cache-mb, in bytes
  local_asr_core::StreamingTranscription::Config sessionConfig;  // --commit-after
  // --config: a JSON file of model shapes that replaces the identifier's presets, for
  // tests on generated models; hosts never pass it.
  std::optional<std::string> configFile;
};

// Reads every option. Returns nothing when --model-dir or --model-id is absent.
// Unparsable optional values fall back to their defaults; a --cache-mb whose byte
// count would not fit in int64 counts as unparsable.
std::optional<HelperOptions> readOptions(const std::vector<std::string>& args);

// The usage text sent in the `fatal` event when a required option is missing.
inline constexpr std::string_view kUsage = "usage: --model-dir <dir> --model-id <id>";

}  // namespace helper
