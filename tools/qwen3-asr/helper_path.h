// Where `qwen3-asr` finds the helper it starts.
#pragma once

#include <string>

namespace qwen3_asr_tool {

// TolvanLocalASR in the directory of the running executable when it is there (the
// build tree and an installed bin/ both hold the two side by side), else the bare name,
// looked up in PATH when started.
std::string helperPath();

}  // namespace qwen3_asr_tool
