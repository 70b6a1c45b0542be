// Runs a program as a child process with pipes on its standard input, output and
// error, for tests of whole processes.
#pragma once

#include <string>
#include <vector>

namespace helper_test {

struct ChildResult {
  int exitCode = -1;  // -1 when killed (by a signal or the timeout)
  std::string out;    // everything written to standard output
  std::string err;    // everything written to standard error
};

// Starts `args[0]` with `args`, writes `input` to its standard input, closes it when
// `closeInput` is set, and collects both outputs until the child exits. A child still
// running after `timeoutSeconds` is killed. With `stderrClosed` the child starts with
// descriptor 2 closed (as after "2>&-") and `err` stays empty.
ChildResult runChild(const std::vector<std::string>& args, const std::string& input,
                     bool closeInput = true, double timeoutSeconds = 60, bool stderrClosed = false);

// One piece of a child's input, written once its standard output holds `awaitOutput`
// (at once when empty; never when the child closes its output first or the timeout passes).
struct InputTurn {
  std::string awaitOutput;
  std::string text;
};

// runChild with the input written in turns, for a conversation whose later messages must
// wait for an answer; closes the input after the last turn.
ChildResult runChildInTurns(const std::vector<std::string>& args,
                            const std::vector<InputTurn>& turns, double timeoutSeconds = 60);

// Splits text into lines at line feeds, dropping the final empty piece.
std::vector<std::string> lines(const std::string& text);

}  // namespace helper_test
