// The file and configuration errors belong to the model code's error family, so a caller
// that reports any audio_common::Error reports them too.
#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <type_traits>

#include "audio_common/errors.h"
#include "npy_file.h"
#include "qwen3_asr/configuration.h"
#include "wav_file.h"

namespace qwen3_asr {
namespace {

// Checked when the test is compiled. is_base_of also accepts a private base, which a catch clause
// would not match, so the test below throws real errors as well.
static_assert(std::is_base_of_v<audio_common::Error, ConfigJsonError>);
static_assert(std::is_base_of_v<audio_common::Error, WavFileError>);
static_assert(std::is_base_of_v<audio_common::Error, NpyFileError>);

TEST(ErrorFamily, FileAndConfigurationErrorsAreCaughtAsAudioCommonErrors) {
  // An exception outside the family is not caught here and fails the test.
  const auto describeCaught = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const audio_common::Error&) {
      // current_exception is null outside a handler, so the description has to be made inside the
      // catch block.
      return audio_common::describeError(std::current_exception());
    }
    // Contains none of the texts searched for below, so a call that does not throw fails its
    // expectation.
    return "nothing thrown";
  };
  EXPECT_NE(
      describeCaught([] { readSpeechWav("/nonexistent/in.wav"); }).find("'/nonexistent/in.wav'"),
      std::string::npos);
  // One value for a shape of one element, so the path is the sole cause of the error.
  const int64_t shape[] = {1};
  const float data[] = {0.5f};
  EXPECT_NE(describeCaught([&] {
              writeNpyFloat32("/nonexistent/out.npy", shape, data);
            }).find("'/nonexistent/out.npy'"),
            std::string::npos);
  EXPECT_NE(describeCaught([] { textDecoderConfigFromJson("not json"); }).find("not valid JSON"),
            std::string::npos);
}

}  // namespace
}  // namespace qwen3_asr
