#include "helper/intake.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "helper/output.h"
#include "unicode_text/utf8.h"

namespace helper {
namespace {

// A line buffer that grew beyond this is given back after its line, so that one huge
// line does not keep its memory for the rest of the process.
constexpr size_t kKeptLineCapacity = size_t{1} << 20;

void decodeAndQueue(std::string_view line, CommandQueue& queue) {
  namespace protocol = local_asr_core::LocalASRProtocol;
  try {
    // Valid UTF-8 (the usual case) is decoded in place, without a repaired copy.
    if (unicode_text::findInvalidUTF8(line) == line.size()) {
      queue.push(protocol::decodeCommand(line));
    } else {
      queue.push(protocol::decodeCommand(unicode_text::repairUTF8(line)));
    }
  } catch (const protocol::DecodeError& e) {
    log(std::string("bad command: ") + e.what());
  } catch (const std::bad_alloc&) {
    log("bad command: not enough memory to read a line of " + std::to_string(line.size()) +
        " bytes");
  } catch (const std::exception& e) {
    log(std::string("bad command: ") + e.what());
  }
}

void handleLine(std::string& line, CommandQueue& queue) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!line.empty()) decodeAndQueue(line, queue);
  line.clear();
  if (line.capacity() > kKeptLineCapacity) line.shrink_to_fit();
}

// Reads what is there, waiting for readiness when `fd` is non-blocking. Returns the
// byte count, 0 at end of input, or -1 on an error other than an interrupt.
ssize_t readSome(int fd, char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    pollfd ready = {fd, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return -1;
  }
}

// Appends `part` to the line being read. A line that grows beyond the limit, or
// beyond what memory allows, is logged and dropped: returns false and frees it.
bool keepPart(std::string& line, std::string_view part) {
  std::string problem;
  try {
    line.append(part);
    if (line.size() <= kMaxCommandLineBytes) return true;
    problem = "bad command: line longer than " + std::to_string(kMaxCommandLineBytes) + " bytes";
  } catch (const std::bad_alloc&) {
    problem = "bad command: not enough memory to read a line of over " +
              std::to_string(line.size()) + " bytes";
  }
  line.clear();
  line.shrink_to_fit();
  log(problem);
  return false;
}

}  // namespace

void runIntake(int fd, CommandQueue& queue) {
  std::string line;
  bool overlong = false;  // dropping the rest of a line that passed the limit
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = readSome(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    size_t start = 0;
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      if (buffer[i] != '\n') continue;
      if (!overlong && keepPart(line, std::string_view(buffer + start, i - start))) {
        handleLine(line, queue);
      }
      overlong = false;
      start = i + 1;
    }
    if (!overlong)
      overlong = !keepPart(line, std::string_view(buffer + start, static_cast<size_t>(n) - start));
  }
  if (!overlong) handleLine(line, queue);
  queue.close();
}

}  // namespace helper
