/*
 * Pins down how command-line arguments become helper settings, from the raw lookup of a value up
 * to the complete options. The lookup and the two number parsers are tested alone first, with
 * absence or bad text reported as an empty optional. The last two tests run whole argument lists
 * through readOptions, where a missing required value gives no result but an unusable optional one
 * gives the default.
 */
#include "helper/options.h"

#include <gtest/gtest.h>

#include <cmath>

namespace helper {
namespace {

using Args = std::vector<std::string>;

TEST(OptionValue, FollowsTheExactMatchingRules) {
  struct Case {
    Args args;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"prog", "--model-dir", "/m"}, "/m"},
      {{"prog", "--model-dir", "/a", "--model-dir", "/b"}, "/a"},    // first match wins
      {{"prog", "--model-dir", "--model-id"}, "--model-id"},         // taken unchanged
      {{"prog", "--model-dir"}, std::nullopt},                       // last argument: absent
      {{"prog", "--model-dir=/m"}, std::nullopt},                    // no joined form
      {{"prog", "--Model-Dir", "/m"}, std::nullopt},                 // case-sensitive
      {{"--model-dir", "/m"}, "/m"},                                 // program name is an argument too
  };
  for (const auto& c : cases) EXPECT_EQ(optionValue(c.args, "--model-dir"), c.expected) << c.args.back();
}

TEST(ParseInteger, AcceptsOnlySignedDecimalDigitsWithinInt64) {
  // The limits are asymmetric: -9223372036854775808 fits although its magnitude is one more than
  // INT64_MAX, so parsing the digits as a positive number and negating afterwards would overflow.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"0", 0}, {"+64", 64}, {"-5", -5}, {"007", 7},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt},
      {"1.5", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1_000", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parseInteger(text), expected) << text;
}

TEST(ParseFloat, AcceptsTheWholeCSyntaxAndNothingAroundIt) {
  // Hexadecimal floats count as C syntax: 0x1p3 is 1 * 2^3 = 8. The leading blank and tab rows
  // matter because strtod by itself skips such whitespace.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"1.5", 1.5}, {"-2", -2}, {".5", 0.5}, {"1e3", 1000}, {"0x1p3", 8}, {"+inf", INFINITY},
      {"-infinity", -INFINITY}, {"", std::nullopt}, {" 1", std::nullopt}, {"\t1", std::nullopt},
      {"1 ", std::nullopt}, {"1s", std::nullopt}, {"abc", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parseFloat(text), expected) << text;
  // NaN compares unequal even to itself, so it cannot be a row of the table above.
  ASSERT_TRUE(parseFloat("nan"));
  EXPECT_TRUE(std::isnan(*parseFloat("nan")));
}

TEST(ReadOptions, RequiresModelDirAndModelId) {
  EXPECT_FALSE(readOptions({"prog"}));
  // A trailing --model-dir has no value after it and so counts as absent.
  EXPECT_FALSE(readOptions({"prog", "--model-id", "x", "--model-dir"}));
  EXPECT_FALSE(readOptions({"prog", "--model-dir", "/m"}));
  auto o = readOptions({"prog", "--model-dir", "rel/dir", "--model-id", "org/Qwen3-ASR-0.6B-4bit"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->modelDir, "rel/dir");
  EXPECT_EQ(o->modelId, "org/Qwen3-ASR-0.6B-4bit");
  EXPECT_EQ(o->idleSeconds, 900);
  EXPECT_EQ(o->cacheLimitBytes, 268435456);
  EXPECT_EQ(o->sessionConfig.commitAfter, 12.0);
  EXPECT_EQ(o->sessionConfig.commitSearchFrom, 6.0);
}

TEST(ReadOptions, OptionalValuesFallBackToDefaults) {
  struct Case {
    Args extra;
    double idle;
    int64_t cacheBytes;
    double commitAfter, commitSearchFrom;
  };
  // The cache size is given in units of 1048576 bytes: +64 becomes 67108864. 8796093022207 is the
  // largest count whose product fits in int64_t, while -8796093022208 lands exactly on INT64_MIN.
  // The expected search start is half of commitAfter but at most 6: 8 gives 4, 20 gives 6.
  const Case cases[] = {
      {{"--cache-mb", "1.5"}, 900, 268435456, 12, 6},
      {{"--cache-mb", "abc"}, 900, 268435456, 12, 6},
      {{"--cache-mb", "+64"}, 900, 67108864, 12, 6},
      {{"--cache-mb", "0"}, 900, 0, 12, 6},
      {{"--cache-mb", "-1"}, 900, -1048576, 12, 6},
      {{"--cache-mb", "8796093022207"}, 900, INT64_MAX - 1048575, 12, 6},
      {{"--cache-mb", "8796093022208"}, 900, 268435456, 12, 6},  // byte count overflows
      {{"--cache-mb", "-8796093022208"}, 900, INT64_MIN, 12, 6},
      {{"--idle-seconds", " 5"}, 900, 268435456, 12, 6},
      {{"--idle-seconds", "0"}, 0, 268435456, 12, 6},
      {{"--commit-after", "8"}, 900, 268435456, 8, 4},
      {{"--commit-after", "20"}, 900, 268435456, 20, 6},
      {{"--commit-after", "x"}, 900, 268435456, 12, 6},
  };
  for (const auto& c : cases) {
    // The required pair is present in every run, so only the extra option can change the outcome.
    // Each row needs both a name and a value, because extra[1] labels the failures.
    Args args = {"prog", "--model-dir", "/m", "--model-id", "id"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto o = readOptions(args);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->idleSeconds, c.idle) << c.extra[1];
    EXPECT_EQ(o->cacheLimitBytes, c.cacheBytes) << c.extra[1];
    EXPECT_EQ(o->sessionConfig.commitAfter, c.commitAfter) << c.extra[1];
    EXPECT_EQ(o->sessionConfig.commitSearchFrom, c.commitSearchFrom) << c.extra[1];
  }
}

}  // namespace
}  // namespace helper
