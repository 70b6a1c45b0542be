// Stopping the process on a broken programming contract (a caller bug, never bad input):
// the message goes to standard error, then the process aborts.
#pragma once

#include <cstdint>
#include <string>

namespace model_common {

// Writes message to standard error and aborts.
[[noreturn]] void stopOnContractViolation(const std::string& message);

// a * b, stopping the process with a message naming `what` when the product overflows int64.
int64_t checkedProduct(int64_t a, int64_t b, const char* what);

}  // namespace model_common
