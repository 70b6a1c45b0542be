// Any bytes as a command line and as an event line: a record or DecodeError, nothing
// else; an accepted record survives a round trip through its JSON form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "local_asr_core/protocol.h"

namespace protocol = local_asr_core::LocalASRProtocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  try {
    const protocol::Command command = protocol::decodeCommand(line);
    if (!(protocol::decodeCommand(protocol::encodeCommand(command)) == command)) std::abort();
  } catch (const protocol::DecodeError&) {
  }
  try {
    const protocol::Event event = protocol::decodeEvent(line);
    if (!(protocol::decodeEvent(protocol::encodeEvent(event)) == event)) std::abort();
  } catch (const protocol::DecodeError&) {
  }
  return 0;
}
