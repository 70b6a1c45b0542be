// TolvanLocalASR: the speech-recognition helper a host application starts as a child
// process. Commands arrive as JSON lines on standard input, events leave as JSON lines
// on the standard output the process was started with; see README.md.
#include <string>
#include <vector>

#include "helper/helper_main.h"
#include "helper/qwen_decoder.h"

int main(int argc, char** argv) {
  helper::runHelper(std::vector<std::string>(argv, argv + argc), helper::loadQwenRecogniser);
}
