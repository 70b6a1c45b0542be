/*
 * Finds options by scanning the argument list and converts their text strictly: the parsers return
 * nothing unless the whole text is a number. readOptions builds on them, giving up only when a
 * required option is absent and otherwise overwriting a default once its value has parsed.
 */
#include "helper/options.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <limits>

namespace helper {

std::optional<std::string> optionValue(const std::vector<std::string>& args,
                                       std::string_view name) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<int64_t> parseInteger(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Rejects empty text and a lone sign.
  if (i == text.size()) return std::nullopt;
  // Accumulate toward the negative side so that INT64_MIN parses too.
  int64_t value = 0;
  const int64_t min = std::numeric_limits<int64_t>::min();
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests that value * 10 - digit stays at or above min without computing it. At value
    // -922337203685477580, digit 8 passes and lands exactly on min, while digit 9 makes the limit
    // -922337203685477579 and fails.
    if (value < (min + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // "9223372036854775808" without a minus sign ends here: min has no positive counterpart, so
  // negating it would overflow.
  if (value == min) return std::nullopt;
  return -value;
}

std::optional<double> parseFloat(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  const unsigned char first = static_cast<unsigned char>(text.front());
  // strtod would skip leading whitespace by itself, so it has to be refused beforehand.
  if (first == ' ' || (first >= '\t' && first <= '\r')) return std::nullopt;
  const std::string copy(text);
  // strtod_l would avoid the global locale; the helper never changes LC_NUMERIC
  // from "C", so strtod reads the C syntax.
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(copy.c_str(), &end);
  // Refuses trailing text such as "5s", and text with no number at all, where end stays at the
  // start. "1e999" passes as infinity.
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

std::optional<HelperOptions> readOptions(const std::vector<std::string>& args) {
  auto modelDir = optionValue(args, "--model-dir");
  auto modelId = optionValue(args, "--model-id");
  if (!modelDir || !modelId) return std::nullopt;

  HelperOptions o;
  o.modelDir = *modelDir;
  o.modelId = *modelId;
  if (auto v = optionValue(args, "--idle-seconds")) {
    if (auto f = parseFloat(*v)) o.idleSeconds = *f;
  }
  // Mebibytes beyond +-2^43 would overflow the byte count; they count as unparsable.
  constexpr int64_t kMaxMiB = (int64_t{1} << 43) - 1;
  if (auto v = optionValue(args, "--cache-mb")) {
    if (auto n = parseInteger(*v); n && *n <= kMaxMiB && *n >= -kMaxMiB - 1) {
      // Shifted as unsigned so that a negative count has no signed shift; 256 gives 268435456 and
      // -1 gives -1048576.
      o.cacheLimitBytes = static_cast<int64_t>(static_cast<uint64_t>(*n) << 20);
    }
  }
  if (auto v = optionValue(args, "--commit-after")) {
    if (auto f = parseFloat(*v)) {
      o.sessionConfig.commitAfter = *f;
      // Only ever lowers the search start: with --commit-after 10, a start above 5 becomes 5 and a
      // smaller one stays.
      if (*f * 0.5 < o.sessionConfig.commitSearchFrom) o.sessionConfig.commitSearchFrom = *f * 0.5;
    }
  }
  o.configFile = optionValue(args, "--config");
  return o;
}

}  // namespace helper
