// A SegmentDecoder for tests: records every call and answers with `reply` when set,
// otherwise with a text that names the decoded range, "<start>-<end>"; while `failure`
// is set, each call throws std::runtime_error with it instead. Each call first runs
// `beforeCheck` and then `duringDecode` (what a real decode calls where it may stop), when
// set, letting what they throw through. With `noisy`, each call also prints to the
// process's standard output the way a chatty library would.
#pragma once

#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "local_asr_core/streaming_transcription.h"

namespace helper_test {

class ScriptedDecoder : public local_asr_core::SegmentDecoder {
 public:
  struct Call {
    int64_t start, end;
    std::optional<std::string> context, language;
  };

  explicit ScriptedDecoder(bool noisy = false) : noisy_(noisy) {}

  std::string decode(local_asr_core::SampleRange range, const std::optional<std::string>& context,
                     const std::optional<std::string>& language) override {
    calls.push_back({range.start, range.end, context, language});
    if (beforeCheck) beforeCheck();
    if (duringDecode) duringDecode();
    if (noisy_) {
      std::printf("noise from a library on stdout\n");
      std::fflush(stdout);
      std::cout << "more noise through iostreams" << std::endl;
    }
    if (failure) throw std::runtime_error(*failure);
    if (reply) return *reply;
    return std::to_string(range.start) + "-" + std::to_string(range.end);
  }

  std::vector<Call> calls;
  std::optional<std::string> reply;
  std::optional<std::string> failure;
  std::function<void()> beforeCheck, duringDecode;

 private:
  bool noisy_;
};

}  // namespace helper_test
