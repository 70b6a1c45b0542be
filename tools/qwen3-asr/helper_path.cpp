/*
 * Builds the path from which the helper is started, preferring the running executable's own
 * directory.
 */
#include "helper_path.h"

#include <filesystem>
#include <system_error>
#ifdef __APPLE__
#include <mach-o/dyld.h>

#include <vector>
#endif

namespace qwen3_asr_tool {
namespace {

namespace fs = std::filesystem;

fs::path executablePath() {
#ifdef __APPLE__
  uint32_t size = 0;
  // This first call only fills in the buffer size needed.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1);
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
  return fs::path(buffer.data());
#else
  std::error_code ignored;
  return fs::read_symlink("/proc/self/exe", ignored);
#endif
}

}  // namespace

std::string helperPath() {
  // If the executable's path is unknown, this is the bare name, so both outcomes below agree.
  const fs::path beside = executablePath().parent_path() / "TolvanLocalASR";
  std::error_code ignored;
  return fs::exists(beside, ignored) ? beside.string() : "TolvanLocalASR";
}

}  // namespace qwen3_asr_tool
