// A minimal host: starts the helper, streams a raw PCM file (16 kHz mono 16-bit
// little-endian) in 100 ms chunks and prints the partials and the final transcript.
//   minimal-host AUDIO.pcm TolvanLocalASR --model-dir DIR --model-id ID
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "local_asr_core/helper_process.h"

using local_asr_core::LocalASRProtocol::Command;
using local_asr_core::LocalASRProtocol::Event;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: minimal-host AUDIO.pcm HELPER [HELPER OPTIONS...]\n");
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(file), {}};
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = int16_t(uint8_t(bytes[2 * i]) | uint8_t(bytes[2 * i + 1]) << 8);

  local_asr_core::HelperProcess helper({argv + 2, argv + argc});
  // Wait for the model to load.
  for (auto e = helper.receive(); e; e = helper.receive()) {
    if (e->t == Event::Kind::fatal) {
      std::fprintf(stderr, "helper: %s\n", e->message.value_or("").c_str());
      return 1;
    }
    if (e->t == Event::Kind::ready) break;
  }
  if (helper.outputEnded()) return 1;

  // Send everything; the client keeps reading events while it writes.
  helper.send(Command(Command::Kind::begin, "s1"));
  for (size_t at = 0; at < samples.size(); at += 1600) {
    const size_t n = std::min<size_t>(1600, samples.size() - at);
    const std::string pcm = local_asr_core::LocalASRProtocol::encodePCM({samples.data() + at, n});
    helper.send(Command(Command::Kind::audio, "s1", std::nullopt, std::nullopt, pcm));
  }
  helper.send(Command(Command::Kind::finish, "s1"));

  for (auto e = helper.receive(); e; e = helper.receive()) {
    if (e->t == Event::Kind::partial) std::printf("partial: %s\n", e->text.value_or("").c_str());
    if (e->t == Event::Kind::final) {
      std::printf("final: %s\n", e->text.value_or("").c_str());
      return helper.wait();
    }
  }
  std::fprintf(stderr, "the helper exited with code %d\n", helper.wait());
  return 1;
}
