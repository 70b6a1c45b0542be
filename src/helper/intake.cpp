#include "helper/intake.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "helper/output.h"
#include "unicode_text/utf8.h"

namespace helper {
namespace {

void handleLine(std::string& line, CommandQueue& queue) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return;
  try {
    queue.push(local_asr_core::LocalASRProtocol::decodeCommand(unicode_text::repairUTF8(line)));
  } catch (const std::exception& e) {
    log(std::string("bad command: ") + e.what());
  }
}

}  // namespace

void runIntake(int fd, CommandQueue& queue) {
  std::string line;
  bool overlong = false;  // dropping the rest of a line that passed the limit
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t start = 0;
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      if (buffer[i] != '\n') continue;
      if (!overlong) {
        line.append(buffer + start, i - start);
        handleLine(line, queue);
      }
      line.clear();
      overlong = false;
      start = i + 1;
    }
    if (!overlong) {
      line.append(buffer + start, static_cast<size_t>(n) - start);
      if (line.size() > kMaxCommandLineBytes) {
        log("bad command: line longer than " + std::to_string(kMaxCommandLineBytes) + " bytes");
        line.clear();
        line.shrink_to_fit();
        overlong = true;
      }
    }
  }
  if (!overlong) handleLine(line, queue);
  queue.close();
}

}  // namespace helper
