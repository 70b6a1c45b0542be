// The helper process with a scripted decoder, for tests that drive it through pipes.
// With the argument --fail-load it reports a load failure instead; with --fail-decodes
// every decode throws (the warm-up's included).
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
    auto decoder = std::make_shared<helper_test::ScriptedDecoder>(true);
    if (std::find(args.begin(), args.end(), "--fail-decodes") != args.end()) {
      decoder->failure = "scripted decode failure";
    }
    return helper::Recogniser{[decoder](helper::StaleCheck) { return decoder; }, [] {}};
  });
}
