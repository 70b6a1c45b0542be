/*
 * Checks how a model identifier is turned into a size and a bit width, and how a size then selects
 * the encoder and decoder presets. Detection works on the text of the identifier alone, with
 * fallbacks, so even an empty string gives a usable answer. The tables below fix those fallbacks
 * and the precedence between markers, and the later tests tie the presets, the default identifiers
 * and the hash to the same two sizes.
 */
#include "qwen3_asr/model_identity.h"
#include "qwen3_asr/qwen3_asr_model.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace qwen3_asr {
namespace {

TEST(ASRModelSize, DetectsSizeAndWidthFromTheIdentifier) {
  struct Case {
    std::string id;
    ASRModelSize size;
    int bits;
  };
  // An identifier without a 1.7B marker counts as small. The width is the first found of 8, 5 and
  // 4; with none of them it depends on the size, so "1.7B-3bit" gives 8 while a small model gives
  // 4.
  const std::vector<Case> cases = {
      {"orvane/Qwen3-ASR-0.6B-MLX-4bit", ASRModelSize::small, 4},
      {"orvane/Qwen3-ASR-1.7B-MLX-8bit", ASRModelSize::large, 8},
      {"someone/Qwen3-ASR-1.7B-MLX-5bit", ASRModelSize::large, 5},
      {"someone/Qwen3-ASR-0.6B-MLX-8-BIT", ASRModelSize::small, 8},  // width ignores case
      {"someone/Qwen3-ASR-1.7b-MLX-5-Bit", ASRModelSize::large, 5},
      {"someone/Qwen3-ASR-1.7B-MLX", ASRModelSize::large, 8},  // large defaults to 8
      {"someone/Qwen3-ASR-0.6B-MLX", ASRModelSize::small, 4},
      {"", ASRModelSize::small, 4},
      {"x-4bit-and-8bit", ASRModelSize::small, 8},              // 8 wins over 4
      {"x-4bit-and-5bit", ASRModelSize::small, 5},              // 5 wins over 4
      {"someone/Qwen3-ASR-1.7 B-MLX", ASRModelSize::small, 4},  // a space hides the size
      {"someone/Qwen3-ASR-1.7B-3bit", ASRModelSize::large, 8},  // no recognised marker
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ASRModelSize::detect(c.id), c.size);
    EXPECT_EQ(ASRModelSize::detectBits(c.id), c.bits);
  }
}

TEST(ASRModelSize, TextConfigKeepsFiveAndEightBitsAndMakesEverythingElseFour) {
  struct Case {
    int requested;
    int64_t expected;
  };
  // The width must equal 5 or 8 to be kept: 16 and 6 fall back to 4 and are not rounded to a
  // neighbour.
  const std::vector<Case> cases = {{3, 4}, {4, 4}, {5, 5}, {6, 4}, {8, 8}, {16, 4}, {0, 4}};
  for (ASRModelSize size : {ASRModelSize::small, ASRModelSize::large}) {
    const TextDecoderConfig preset =
        size == ASRModelSize::large ? TextDecoderConfig::large() : TextDecoderConfig::small();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(int(size)) + " bits " + std::to_string(c.requested));
      TextDecoderConfig expected = preset;
      // The width is the one field changed in the preset, so the comparison below also shows that
      // the request leaves the other fields as they were.
      expected.bits = c.expected;
      EXPECT_EQ(size.textConfig(c.requested), expected);
      EXPECT_EQ(size.textConfig(c.requested).groupSize, 64);
    }
    // Without an argument the preset's own width stands.
    EXPECT_EQ(size.textConfig(), preset);
  }
}

TEST(ASRModelSize, SelectsPresetsAndIdentifiersPerSize) {
  const ASRModelSize small = ASRModelSize::small, large = ASRModelSize::large;
  EXPECT_EQ(small.audioConfig(), Qwen3AudioEncoderConfig::small());
  EXPECT_EQ(large.audioConfig(), Qwen3AudioEncoderConfig::large());
  // Encoder output rows are placed among the decoder's token embeddings, so the two widths must
  // agree for each size.
  EXPECT_EQ(small.audioConfig().outputDim, small.textConfig().hiddenSize);
  EXPECT_EQ(large.audioConfig().outputDim, large.textConfig().hiddenSize);
  EXPECT_EQ(small.defaultModelId(), "orvane/Qwen3-ASR-0.6B-MLX-4bit");
  EXPECT_EQ(large.defaultModelId(), "orvane/Qwen3-ASR-1.7B-MLX-8bit");
  EXPECT_EQ(Qwen3ASRModel::defaultModelId, "orvane/Qwen3-ASR-0.6B-MLX-4bit");
  EXPECT_EQ(Qwen3ASRModel::largeModelId, "orvane/Qwen3-ASR-1.7B-MLX-8bit");
  EXPECT_EQ(Qwen3ASRModel::coreMLModelId, "orvane/Qwen3-ASR-CoreML");
  // Each well-known identifier parses back to its own size.
  EXPECT_EQ(ASRModelSize::detect(small.defaultModelId()), small);
  EXPECT_EQ(ASRModelSize::detect(large.defaultModelId()), large);
}

TEST(ASRModelSize, HashesByCase) {
  // Detected from text, the third element equals large, so equal sizes must hash alike for the set
  // to end up with two.
  const std::unordered_set<ASRModelSize> sizes = {ASRModelSize::small, ASRModelSize::large,
                                                  ASRModelSize::detect("a-1.7B")};
  EXPECT_EQ(sizes.size(), 2u);
  EXPECT_TRUE(sizes.count(ASRModelSize::large));
}

}  // namespace
}  // namespace qwen3_asr
