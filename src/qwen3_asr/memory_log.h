// Optional memory lines on standard error, for finding where a transcription's memory
// goes: "MEM <label>: active=A peak=P cache=C footprint=F" in MiB (the array layer's active,
// peak and cached bytes and the process's resident memory). Logging is on only when the
// environment variable TOLVAN_LOCAL_ASR_MEMLOG is exactly "1", read once at first use;
// when off, logMemory does nothing. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "tensor/array.h"

namespace qwen3_asr {

// Writes one memory line labelled `label` (when logging is on) and restarts the peak
// figure, so that each line's peak covers the span since the previous line. `arrays` are
// what the figures should include; the array layer computes eagerly, so they are ready.
void logMemory(const std::string& label, const std::vector<tensor::Array>& arrays = {});

namespace detail {
// Whether an environment value turns logging on: exactly "1" (null means unset).
bool memoryLogRequested(const char* value);
// The line logMemory writes for `label`, with its line feed.
std::string memoryLine(const std::string& label);
}  // namespace detail

}  // namespace qwen3_asr
