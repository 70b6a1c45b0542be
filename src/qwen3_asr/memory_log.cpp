/*
 * Formats the memory figures into one line and writes it to standard error, after a check of the
 * environment that is made once per process.
 */
#include "qwen3_asr/memory_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tensor/memory.h"

namespace qwen3_asr {
namespace detail {

bool memoryLogRequested(const char* value) { return value && std::strcmp(value, "1") == 0; }

std::string memoryLine(const std::string& label) {
  // The factor is 1 / 1048576, so 3145728 bytes print as 3.
  const auto mib = [](size_t bytes) { return static_cast<double>(bytes) * 9.5367431640625e-7; };
  char numbers[160];
  // Only the figures go through the fixed buffer; the label is joined afterwards, so its length is
  // not limited.
  std::snprintf(numbers, sizeof numbers, ": active=%.0f peak=%.0f cache=%.0f footprint=%.0f\n",
                mib(tensor::get_active_memory()), mib(tensor::get_peak_memory()),
                mib(tensor::get_cache_memory()), mib(tensor::process_resident_memory_bytes()));
  return "MEM " + label + numbers;
}

}  // namespace detail

void logMemory(const std::string& label, const std::vector<tensor::Array>&) {
  static const bool enabled = detail::memoryLogRequested(std::getenv("TOLVAN_LOCAL_ASR_MEMLOG"));
  if (!enabled) return;
  const std::string line = detail::memoryLine(label);
  std::fwrite(line.data(), 1, line.size(), stderr);
  // Must follow memoryLine(), which reads the peak that this clears.
  tensor::reset_peak_memory();
}

}  // namespace qwen3_asr
