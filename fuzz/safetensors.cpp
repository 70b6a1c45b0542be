// Any bytes as a safetensors file (written to a memory file, since the reader maps a
// path): tensors or an exception with a message, never a crash or a read outside the
// file.
#include "tensor/safetensors.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("fuzz.safetensors", 0);
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  try {
    tensor::load_safetensors("/proc/self/fd/" + std::to_string(fd));
  } catch (const std::exception&) {
  }
  return 0;
}
