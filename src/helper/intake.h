// The intake thread's body: reads command lines from a descriptor and queues them.
#pragma once

#include <cstddef>

#include "helper/command_queue.h"

namespace helper {

// Lines longer than this are dropped (and logged) without being kept in memory, so
// that a host that never sends a line feed cannot exhaust the machine's memory.
inline constexpr size_t kMaxCommandLineBytes = size_t{256} << 20;

// Reads `fd` line by line until end of input (or a read error), then closes `queue`;
// a non-blocking `fd` is waited on when it has nothing to read.
// A line is everything up to a line feed, without it and without a carriage return
// right before it; a last line without a line feed counts. Invalid UTF-8 is replaced
// by U+FFFD. Empty lines are skipped; a line that does not decode as a command is
// logged as "bad command: <reason>" and dropped (so is a line that memory cannot hold;
// no exception leaves this function); the others are pushed in order, waiting while
// the queue is full (see CommandQueue).
void runIntake(int fd, CommandQueue& queue);

}  // namespace helper
