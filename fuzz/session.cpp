// A streaming session driven by random commands: each input byte picks an operation
// (begin, audio of a random size and loudness, step, finish, cancel) and the session's
// promises are checked after each: decodes stay inside the buffer and within
// commitAfter seconds, the commit index never goes back, the committed text only
// grows, and every result begins with the committed text.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local_asr_core/streaming_transcription.h"

namespace {

using local_asr_core::SampleRange;
using local_asr_core::StreamingTranscription;

// Answers with words chosen by the range, sometimes non-ASCII or empty.
class WordDecoder : public local_asr_core::SegmentDecoder {
 public:
  std::string decode(SampleRange range, const std::optional<std::string>&,
                     const std::optional<std::string>&) override {
    if (range.start < 0 || range.end <= range.start) std::abort();
    if (static_cast<int64_t>(range.samples.size()) != range.end - range.start) std::abort();
    if (range.end - range.start > 12 * 16000) std::abort();  // commitAfter with the defaults
    static const char* words[] = {"",
                                  "hello",
                                  "\xc3\xbc"
                                  "ber",
                                  " how ",
                                  "\xe4\xbd\xa0",
                                  "a"};
    return words[(range.start / 320 + range.end / 320) % 6];
  }
};

void checkResult(const StreamingTranscription& session, const std::string& text) {
  if (text.rfind(session.committedText(), 0) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoder = std::make_shared<WordDecoder>();
  std::optional<StreamingTranscription> session;
  std::string committed;
  int64_t lastCommit = 0;
  for (size_t i = 0; i + 1 < size; i += 2) {
    const uint8_t op = data[i] % 5, arg = data[i + 1];
    if (op == 0) {
      session.emplace(decoder, arg % 2 ? std::optional<std::string>(" ctx ") : std::nullopt,
                      arg % 3 ? std::optional<std::string>("English") : std::nullopt);
      committed.clear();
      lastCommit = 0;
      continue;
    }
    if (!session) continue;
    if (op == 1) {
      // Up to 6.4 s of audio at a time; loud, quiet or silent by the low bits.
      std::vector<float> samples(static_cast<size_t>(arg) * 400);
      const float level = arg % 3 == 0 ? 0.0f : arg % 3 == 1 ? 0.001f : 0.2f;
      for (size_t k = 0; k < samples.size(); ++k) samples[k] = k % 2 ? level : -level;
      session->append(samples);
    } else if (op == 2) {
      if (auto partial = session->stepIfDue()) checkResult(*session, partial->text);
    } else if (op == 3) {
      const auto final = session->finish();
      checkResult(*session, final.text);
      session.reset();
      continue;
    } else {
      session.reset();
      continue;
    }
    if (session->commitIndex() < lastCommit) std::abort();
    if (session->committedText().rfind(committed, 0) != 0) std::abort();
    lastCommit = session->commitIndex();
    committed = session->committedText();
  }
  return 0;
}
