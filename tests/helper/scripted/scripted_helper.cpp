// The helper process with a scripted decoder, for tests that drive it through pipes.
// With the argument --fail-load it reports a load failure instead.
#include <algorithm>
#include <memory>
#include <stdexcept>

#include "helper/helper_main.h"
#include "scripted_decoder.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  helper::runHelper(args, [&](const helper::HelperOptions&) {
    if (std::find(args.begin(), args.end(), "--fail-load") != args.end()) {
      throw std::runtime_error("scripted load failure");
    }
    return helper::Recogniser{std::make_shared<helper_test::ScriptedDecoder>(true), [] {}};
  });
}
