// What reading one command line costs in memory, counted by replacing the global
// allocation functions of this test executable.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "local_asr_core/protocol.h"

namespace {

std::atomic<size_t> liveBytes{0};
std::atomic<size_t> peakBytes{0};
std::atomic<size_t> allocations{0};

}  // namespace

void* operator new(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const size_t live = liveBytes += malloc_usable_size(p);
  ++allocations;
  size_t peak = peakBytes.load();
  while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  liveBytes -= malloc_usable_size(p);
  std::free(p);
}

void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace local_asr_core::LocalASRProtocol {
namespace {

// Bytes allocated at the peak while decoding `line` (beyond what was live before),
// and the number of allocations.
struct Cost {
  size_t peak;
  size_t count;
};

Cost decodingCost(const std::string& line) {
  const size_t before = liveBytes;
  peakBytes = before;
  const size_t countBefore = allocations;
  try {
    decodeCommand(line);
  } catch (const DecodeError&) {
  }
  return {peakBytes - before, allocations - countBefore};
}

std::string pingWithUnknownArray(size_t elements, std::string_view element) {
  std::string line = R"({"t":"ping","x":[)";
  line.reserve(line.size() + elements * (element.size() + 1) + 2);
  for (size_t i = 0; i < elements; ++i) {
    if (i > 0) line += ',';
    line += element;
  }
  return line + "]}";
}

// Once 300,000 empty objects under an unknown key took 39 s of CPU (the time grew with
// the square of their count) while a JSON tree was built and pruned; now unknown values
// are only scanned: no allocation per element, whatever their number.
TEST(CommandCost, ManyEmptyObjectsUnderAnUnknownKeyNoLongerTakeQuadraticTime) {
  for (size_t elements : {size_t{1000}, size_t{3'000'000}}) {
    const Cost cost = decodingCost(pingWithUnknownArray(elements, "{}"));
    EXPECT_LT(cost.count, 8u) << elements;
    EXPECT_LT(cost.peak, 1024u) << elements;
  }
}

// Once an array of 134 million zeros (a line under the 256 MiB cap) cost 24 times its
// length as a JSON tree and aborted the process with bad_alloc; now it costs nothing
// beyond the line.
TEST(CommandCost, HugeArrayOfZerosUnderAnUnknownKeyNoLongerExhaustsMemory) {
  const std::string line = pingWithUnknownArray(10'000'000, "0");
  const Cost cost = decodingCost(line);
  EXPECT_EQ(decodeCommand(line), Command(Command::Kind::ping));
  EXPECT_LT(cost.peak, 1024u);
}

// The factor that docs/protocol.md states: decoding keeps at most the known strings, so
// memory beyond the line is about one times its length.
TEST(CommandCost, MemoryBeyondTheLineIsAtMostAboutItsLength) {
  const std::string pcm(8'000'000, 'A');
  const std::string cases[] = {
      R"({"t":"audio","sid":"s","pcm":")" + pcm + "\"}",
      R"({"t":"audio","pcm":")" + pcm + R"(","pcm":")" + pcm + "\"}",  // repeated key
      R"({"t":"audio","pcm":")" + pcm + R"(","sid":7})",               // rejected late
  };
  for (const std::string& line : cases) {
    const Cost cost = decodingCost(line);
    EXPECT_LE(cost.peak, line.size() + 4096) << line.size();
  }
}

}  // namespace
}  // namespace local_asr_core::LocalASRProtocol
