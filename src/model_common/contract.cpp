/*
 * Reports a broken contract on standard error and aborts, and multiplies with that as the overflow
 * response.
 */
#include "model_common/contract.h"

#include <cstdio>
#include <cstdlib>

namespace model_common {

void stopOnContractViolation(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

int64_t checkedProduct(int64_t a, int64_t b, const char* what) {
  int64_t product = 0;
  // The builtin returns true on overflow, so only an exact product gets past this test.
  if (__builtin_mul_overflow(a, b, &product)) {
    stopOnContractViolation(std::string(what) + ": " + std::to_string(a) + " * " +
                            std::to_string(b) + " overflows int64");
  }
  return product;
}

}  // namespace model_common
