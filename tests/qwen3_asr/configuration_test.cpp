/*
 * Pins the encoder and decoder presets, the rules that refuse unusable shapes, and the JSON form
 * of both, including reading it from a file. Valid configurations are written with toJson, read
 * back and compared whole. Bad ones start from the small preset's text: smallWith and
 * smallWithExtra edit it, shapesWith wraps the result in an outer object, and modelShapesFromJson
 * reads that over a set of presets. A refusal has to arrive as the expected exception type, and
 * where the wording matters its message is searched for the key or path concerned. The tests share
 * no state, and the two that touch the disk put the process id in their path.
 */
#include "qwen3_asr/configuration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace qwen3_asr {
namespace {

// A row holds what differs between the two presets; the literals in the loop body are the values
// both share. A new preset needs a row here, and a shared value that starts to differ has to move
// into the row.
TEST(Qwen3AudioEncoderConfig, PresetsHoldTheTabulatedValues) {
  struct Row {
    const char* name;
    Qwen3AudioEncoderConfig config;
    int64_t dModel, heads, ffn, layers, outputDim;
  };
  const std::vector<Row> rows = {
      {"small", Qwen3AudioEncoderConfig::small(), 896, 14, 3584, 18, 1024},
      {"large", Qwen3AudioEncoderConfig::large(), 1024, 16, 4096, 24, 2048},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Qwen3AudioEncoderConfig& c = r.config;
    EXPECT_EQ(c.dModel, r.dModel);
    EXPECT_EQ(c.encoderAttentionHeads, r.heads);
    EXPECT_EQ(c.encoderFFNDim, r.ffn);
    EXPECT_EQ(c.encoderLayers, r.layers);
    EXPECT_EQ(c.outputDim, r.outputDim);
    EXPECT_EQ(c.numMelBins, 128);
    EXPECT_EQ(c.maxSourcePositions, 1500);
    EXPECT_EQ(c.downsampleHiddenSize, 480);
    EXPECT_EQ(c.convChunksize, 500);
    EXPECT_EQ(c.nWindow, 50);
    EXPECT_EQ(c.nWindowInfer, 800);
    EXPECT_EQ(c.dropout, 0.0f);
    EXPECT_EQ(c.attentionDropout, 0.0f);
    EXPECT_EQ(c.activationDropout, 0.0f);
    // The f suffix matters: 1e-5 as a double is not equal to 1e-5f, so without it the exact
    // comparison would fail on a correct value.
    EXPECT_EQ(c.layerNormEps, 1e-5f);
    EXPECT_EQ(c.convOutInputDim, 7680);
    // The stored product: channels times the 16 frequency rows left of 128 mel bins.
    EXPECT_EQ(c.convOutInputDim, c.downsampleHiddenSize * (c.numMelBins / 8));
    // 896 / 14 and 1024 / 16 both give 64. Integer division drops a remainder, so a new preset's
    // width should be checked to be a multiple of its head count as well.
    EXPECT_EQ(c.dModel / c.encoderAttentionHeads, 64);
    // 800 / (2 x 50) = 8 exactly.
    EXPECT_EQ(c.nWindowInfer / (2 * c.nWindow), 8);
  }
  EXPECT_EQ(Qwen3AudioEncoderConfig::defaultPreset(), Qwen3AudioEncoderConfig::small());
}

// Two sizes at 4, 5 and 8 bits. Among the checked fields, size changes only hiddenSize and
// intermediateSize, which stays three times as wide (3 x 1024 = 3072, 3 x 2048 = 6144), and the
// bit width changes only bits.
TEST(TextDecoderConfig, PresetsHoldTheTabulatedValues) {
  struct Row {
    const char* name;
    TextDecoderConfig config;
    int64_t hiddenSize, intermediateSize, bits;
  };
  const std::vector<Row> rows = {
      {"small", TextDecoderConfig::small(), 1024, 3072, 4},
      {"small5bit", TextDecoderConfig::small5bit(), 1024, 3072, 5},
      {"small8bit", TextDecoderConfig::small8bit(), 1024, 3072, 8},
      {"large", TextDecoderConfig::large(), 2048, 6144, 4},
      {"large5bit", TextDecoderConfig::large5bit(), 2048, 6144, 5},
      {"large8bit", TextDecoderConfig::large8bit(), 2048, 6144, 8},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const TextDecoderConfig& c = r.config;
    EXPECT_EQ(c.vocabSize, 151936);
    EXPECT_EQ(c.hiddenSize, r.hiddenSize);
    EXPECT_EQ(c.numLayers, 28);
    EXPECT_EQ(c.numHeads, 16);
    EXPECT_EQ(c.numKVHeads, 8);
    EXPECT_EQ(c.headDim, 128);
    EXPECT_EQ(c.intermediateSize, r.intermediateSize);
    EXPECT_EQ(c.maxPositionEmbeddings, 65536);
    EXPECT_EQ(c.rmsNormEps, 1e-6f);
    EXPECT_EQ(c.ropeTheta, 1000000.0f);
    // The decoder check refuses linear and dynamic scaling, and toJson omits the key when it is
    // absent, so a preset that gained scaling would break tests further down too.
    EXPECT_FALSE(c.ropeScaling.has_value());
    EXPECT_TRUE(c.tieWordEmbeddings);
    EXPECT_EQ(c.groupSize, 64);
    EXPECT_EQ(c.bits, r.bits);
  }
}

// modelShapesFromJson refuses a pair whose outputDim and hiddenSize differ. Comparing the 4-bit
// presets is enough here, because the table above pins the 5-bit and 8-bit ones to the same
// widths.
TEST(TextDecoderConfig, EncoderOutputWidthMatchesDecoderWidth) {
  EXPECT_EQ(Qwen3AudioEncoderConfig::small().outputDim, TextDecoderConfig::small().hiddenSize);
  EXPECT_EQ(Qwen3AudioEncoderConfig::large().outputDim, TextDecoderConfig::large().hiddenSize);
}

// What the decoder does not do is refused naming the field; every preset passes.
TEST(TextDecoderConfig, ShapesTheDecoderDoesNotTakeAreRefusedNamingTheField) {
  // Takes the configuration by value, so the change lands on a copy and each case differs from its
  // preset in just the field under test.
  const auto with = [](TextDecoderConfig c, const std::function<void(TextDecoderConfig&)>& change) {
    change(c);
    return c;
  };
  struct Case {
    TextDecoderConfig config;
    const char* field;
  };
  const std::vector<Case> cases{
      {with(TextDecoderConfig::small(),
            [](auto& c) { c.ropeScaling = RopeScaling{"linear", 2.0f, 32768}; }),
       "\"ropeScaling\""},
      {with(TextDecoderConfig::large8bit(),
            [](auto& c) { c.ropeScaling = RopeScaling{"dynamic", std::nullopt, std::nullopt}; }),
       "\"ropeScaling\""},
      {with(TextDecoderConfig::small(), [](auto& c) { c.tieWordEmbeddings = false; }),
       "\"tieWordEmbeddings\""},
  };
  // ADD_FAILURE records the miss without leaving the loop, so one configuration that is wrongly
  // accepted does not hide the cases after it.
  for (const Case& c : cases) {
    try {
      checkSupportedByDecoder(c.config);
      ADD_FAILURE() << "expected a refusal naming " << c.field;
    } catch (const audio_common::AudioModelError& e) {
      // The exception's value is a variant of error kinds. Checking the alternative as well as the
      // text keeps a different kind of error from passing because it happens to mention the field.
      EXPECT_TRUE(std::holds_alternative<audio_common::AudioModelError::InvalidConfiguration>(
          e.value()));
      EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
    }
  }
  for (const TextDecoderConfig& preset :
       {TextDecoderConfig::small(), TextDecoderConfig::small5bit(), TextDecoderConfig::small8bit(),
        TextDecoderConfig::large(), TextDecoderConfig::large5bit(),
        TextDecoderConfig::large8bit()}) {
    // Comparing addresses, not values, shows that the check hands back a reference to its own
    // argument rather than a copy. It also means the result lives no longer than the object passed
    // in.
    EXPECT_EQ(&checkSupportedByDecoder(preset), &preset);
  }
}

TEST(TextDecoderConfigJson, WritesEveryKeyAndLeavesOutAbsentScaling) {
  // The whole text is compared, so key order, the lack of spaces and the number format (1e-06,
  // 1000000.0) are all fixed. smallWith relies on this compact form when it searches for a quoted
  // key followed directly by a colon.
  const std::string json = toJson(TextDecoderConfig::small());
  EXPECT_EQ(json, R"({"vocabSize":151936,"hiddenSize":1024,"numLayers":28,"numHeads":16,)"
                  R"("numKVHeads":8,"headDim":128,"intermediateSize":3072,)"
                  R"("maxPositionEmbeddings":65536,"rmsNormEps":1e-06,"ropeTheta":1000000.0,)"
                  R"("tieWordEmbeddings":true,"groupSize":64,"bits":4})");
}

TEST(TextDecoderConfigJson, RoundTripsPresetsAndScaling) {
  TextDecoderConfig scaled = TextDecoderConfig::large8bit();
  scaled.ropeScaling = RopeScaling{"linear", 2.5f, 32768};
  // Scaling with only a type covers the other half of the round trip: the two empty optionals must
  // come back empty, not as zeros.
  TextDecoderConfig typeOnly = TextDecoderConfig::small5bit();
  typeOnly.ropeScaling = RopeScaling{"dynamic", std::nullopt, std::nullopt};
  for (const TextDecoderConfig& c :
       {TextDecoderConfig::small(), TextDecoderConfig::large(), scaled, typeOnly}) {
    SCOPED_TRACE(toJson(c));
    EXPECT_EQ(textDecoderConfigFromJson(toJson(c)), c);
  }
  // 2.5 is exact in binary, so widening the float adds no stray digits to the expected text. The
  // last key is in snake case, unlike the decoder's own keys.
  EXPECT_EQ(toJson(*scaled.ropeScaling),
            R"({"type":"linear","factor":2.5,"original_max_position_embeddings":32768})");
}

// A missing key and an explicit null both give an empty optional. The third case also shows that
// an integer is taken for a float field (4 becomes 4.0f) and that an unknown key is skipped
// whatever its value.
TEST(RopeScalingJson, OptionalKeysMayBeMissingOrNull) {
  struct Case {
    const char* json;
    RopeScaling expected;
  };
  const std::vector<Case> cases = {
      {R"({"type":"yarn"})", {"yarn", std::nullopt, std::nullopt}},
      {R"({"type":"yarn","factor":null})", {"yarn", std::nullopt, std::nullopt}},
      {R"({"type":"yarn","factor":4,"extra":[1]})", {"yarn", 4.0f, std::nullopt}},
      {R"({"type":"yarn","original_max_position_embeddings":4096})", {"yarn", std::nullopt, 4096}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(ropeScalingFromJson(c.json), c.expected);
  }
}

// The small preset's JSON text with `member` ("key":value) added in front.
std::string smallWithExtra(const std::string& member) {
  // Drops the preset's opening brace and puts a new one before the member: "comment":"x" gives
  // {"comment":"x","vocabSize":151936,... The member must not be empty, or the object would begin
  // with a comma.
  return "{" + member + "," + toJson(TextDecoderConfig::small()).substr(1);
}

// The small preset's JSON text with `key`'s value replaced, or the key removed when
// `value` is empty.
std::string smallWith(const std::string& key, const std::string& value) {
  // The key must be one the small preset writes, since a failed search is not handled. Searching
  // with both quotes and the colon matches a whole key, not part of a longer one.
  std::string json = toJson(TextDecoderConfig::small());
  const size_t start = json.find("\"" + key + "\":");
  // The first comma or brace ends the value only because every value in this preset is a plain
  // number or boolean. A nested object, such as ropeScaling, would be cut at its first inner
  // comma.
  const size_t end = json.find_first_of(",}", start);
  // A member followed by a comma goes together with that comma. The last one, bits, has a brace
  // after it, so the comma before it goes instead: ,"bits":4} becomes } and the text stays valid
  // JSON. The test then meets a missing key, not a syntax error.
  if (value.empty())  // drop the member and one neighbouring comma
    return json[end] == ',' ? json.erase(start, end + 1 - start)
                            : json.erase(start - 1, end - start + 1);
  // The 3 counts the two quotes and the colon: "bits": is 4 + 3 = 7 characters, so the value
  // starts 7 after the opening quote. The new value is inserted as raw JSON, so a string needs its
  // own quotes.
  const size_t valueStart = start + key.size() + 3;
  return json.replace(valueStart, end - valueStart, value);
}

TEST(TextDecoderConfigJson, MissingOptionalScalingReadsAsAbsentAndUnknownKeysAreIgnored) {
  const TextDecoderConfig c = textDecoderConfigFromJson(smallWithExtra(R"("comment":"x")"));
  EXPECT_EQ(c, TextDecoderConfig::small());
  EXPECT_FALSE(c.ropeScaling.has_value());
}

// Missing keys, wrong types, numbers that do not fit and broken JSON must all surface as
// ConfigJsonError. Any other exception type escapes the catch below and fails the test, which is
// how a leaked library exception would show up.
TEST(TextDecoderConfigJson, RejectsMissingKeysWrongTypesAndOutOfRangeNumbers) {
  struct Case {
    std::string json;
    std::string messagePart;
  };
  // The numeric cases sit just past a limit or well beyond it: 9223372036854775808 is one more
  // than the largest int64_t, 1e300 fits a double but not a float, and 1E51936 fits neither. 4.5
  // is refused because of its fraction, not because it is written as a real.
  const std::vector<Case> cases = {
      {smallWith("bits", ""), "\"bits\" is missing"},
      {smallWith("vocabSize", ""), "\"vocabSize\" is missing"},
      {smallWith("tieWordEmbeddings", ""), "\"tieWordEmbeddings\" is missing"},
      {smallWith("bits", "\"4\""), "\"bits\" must be a 64-bit integer"},
      {smallWith("bits", "4.5"), "\"bits\" must be a 64-bit integer"},
      {smallWith("headDim", "9223372036854775808"), "\"headDim\" must be a 64-bit integer"},
      {smallWith("tieWordEmbeddings", "1"), "\"tieWordEmbeddings\" must be true or false"},
      {smallWith("ropeTheta", "1e300"), "\"ropeTheta\" must be a number that fits a 32-bit float"},
      {smallWithExtra(R"("ropeScaling":{})"), "\"type\" is missing"},
      {smallWithExtra(R"("ropeScaling":{"type":7})"), "\"type\" must be a string"},
      {smallWithExtra(R"("ropeScaling":{"type":"x","factor":"2"})"), "\"factor\" must be a number"},
      {"[1,2]", "not an object"},
      {"{\"vocabSize\":", "not valid JSON"},
      // Once a number beyond a double's range escaped as the JSON library's own exception.
      {smallWith("vocabSize", "1E51936"), "a number is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      textDecoderConfigFromJson(c.json);
      ADD_FAILURE() << "expected ConfigJsonError";
    } catch (const ConfigJsonError& e) {
      EXPECT_NE(std::string(e.what()).find(c.messagePart), std::string::npos) << e.what();
    }
  }
}

TEST(TextDecoderConfigJson, AcceptsIntegralRealsForIntegerFields) {
  // 8.0 has no fractional part, so it reads as the integer 8. Other cases here use the same
  // allowance when they write sizes as 1e12 or 1e15, which reach the range checks instead of
  // failing as a wrong type.
  EXPECT_EQ(textDecoderConfigFromJson(smallWith("bits", "8.0")).bits, 8);
}

TEST(ModelShapesJson, MissingEncoderKeysAndObjectsKeepThePresets) {
  const ModelShapes presets{Qwen3AudioEncoderConfig::large(), TextDecoderConfig::large()};
  ModelShapes expected = presets;
  // 64 still divides evenly by the large preset's 16 heads, so changing the width alone leaves a
  // shape that passes the checks.
  expected.encoder.dModel = 64;
  expected.encoder.layerNormEps = 1e-6f;
  EXPECT_EQ(modelShapesFromJson(R"({"encoder": {"dModel": 64, "layerNormEps": 1e-6, "x": 1},
                                    "comment": "other keys are ignored"})",
                                presets),
            expected);
  // The small decoder is narrower; the encoder's output follows it.
  expected.decoder = TextDecoderConfig::small();
  // The encoder key has to be given together with the decoder: the large preset's outputDim is
  // 2048, and leaving it there beside a hiddenSize of 1024 would be refused as unequal.
  expected.encoder.outputDim = 1024;
  EXPECT_EQ(modelShapesFromJson(R"({"encoder": {"dModel": 64, "layerNormEps": 1e-6,
                                                "outputDim": 1024},
                                    "decoder": )" +
                                    toJson(TextDecoderConfig::small()) + "}",
                                presets),
            expected);
  // With neither object present, both halves come from the presets unchanged.
  EXPECT_EQ(modelShapesFromJson("{}", presets), presets);
}

// Being tolerant covers absent encoder keys and whole absent objects only. A key that is present
// must have the right type, and a decoder object must be complete, so one holding just vocabSize
// is refused rather than filled in from the presets.
TEST(ModelShapesJson, TheTolerantFormStillRejectsBadValuesAndIncompleteDecoders) {
  const ModelShapes presets{Qwen3AudioEncoderConfig::small(), TextDecoderConfig::small()};
  for (const char* json : {R"({"encoder": {"dModel": "wide"}})", R"({"encoder": [1]})",
                           R"({"decoder": {"vocabSize": 10}})", "not json"}) {
    SCOPED_TRACE(json);
    EXPECT_THROW(modelShapesFromJson(json, presets), ConfigJsonError);
  }
}

TEST(ModelShapesJson, PresetsPassTheChecks) {
  const std::vector<ModelShapes> presets = {
      {Qwen3AudioEncoderConfig::small(), TextDecoderConfig::small()},
      {Qwen3AudioEncoderConfig::small(), TextDecoderConfig::small5bit()},
      {Qwen3AudioEncoderConfig::small(), TextDecoderConfig::small8bit()},
      {Qwen3AudioEncoderConfig::large(), TextDecoderConfig::large()},
      {Qwen3AudioEncoderConfig::large(), TextDecoderConfig::large5bit()},
      {Qwen3AudioEncoderConfig::large(), TextDecoderConfig::large8bit()},
  };
  for (const ModelShapes& shapes : presets) {
    SCOPED_TRACE(toJson(shapes));
    // Reads without presets to fall back on, so the equality shows that toJson writes enough to
    // rebuild both halves.
    EXPECT_EQ(modelShapesFromJson(toJson(shapes)), shapes);
    EXPECT_EQ(audioEncoderConfigFromJson(toJson(shapes.encoder)), shapes.encoder);
  }
}

// Shapes JSON for reading over presets: an encoder object of the members `encoder` and,
// when given, the decoder object `decoder`.
std::string shapesWith(const std::string& encoder, const std::string& decoder = "") {
  // An empty encoder string still writes "encoder": {}, which keeps the encoder presets, so a case
  // can vary the decoder alone. The decoder key is left out altogether when its text is empty.
  return R"({"encoder": {)" + encoder + "}" +
         (decoder.empty() ? "" : R"(, "decoder": )" + decoder) + "}";
}

// Absurd values once crashed the process (a division by zero or an abort) or loaded a
// model that could not work; each is now refused when read, naming the key.
TEST(ModelShapesJson, ValuesTheLayersCannotBeBuiltFromAreRefusedNamingTheKey) {
  struct Case {
    std::string json;
    std::string key;      // named by the message
    std::string allowed;  // what the message says is allowed
  };
  // Several cases pass the check on the field alone and fail on a relation. A headDim of 8192 is
  // within 65536, but 16 x 8192 = 131072 is not; 34 is even, but 16 x 34 = 544 is not a multiple
  // of 64. With downsampleHiddenSize at 240 the product is 240 x 16 = 3840, so the untouched
  // convOutInputDim of 7680 is the key named. The hiddenSize case sets outputDim to 1000 too, so
  // that the two widths still agree.
  const std::vector<Case> cases = {
      // Once a division by zero.
      {shapesWith("", smallWith("groupSize", "0")), "\"groupSize\"", "one of 32, 64, 128"},
      {shapesWith(R"("encoderAttentionHeads": 0)"), "\"encoderAttentionHeads\"", "from 1 to"},
      {shapesWith(R"("nWindow": 0)"), "\"nWindow\"", "from 1 to"},
      // Once an abort.
      {shapesWith(R"("encoderAttentionHeads": 3)"), "\"encoderAttentionHeads\"",
       "a divisor of \"dModel\" (896)"},
      {shapesWith(R"("encoderAttentionHeads": -2)"), "\"encoderAttentionHeads\"", "from 1 to"},
      {shapesWith(R"("nWindow": -50)"), "\"nWindow\"", "from 1 to"},
      // Once a model that loaded.
      {shapesWith("", smallWith("numLayers", "0")), "\"numLayers\"", "from 1 to 1024"},
      {shapesWith("", smallWith("numLayers", "-1")), "\"numLayers\"", "from 1 to 1024"},
      {shapesWith(R"("encoderLayers": -1)"), "\"encoderLayers\"", "from 1 to 1024"},
      {shapesWith("", smallWith("maxPositionEmbeddings", "1")), "\"maxPositionEmbeddings\"",
       "from 2 to"},
      {shapesWith("", smallWith("maxPositionEmbeddings", "-7")), "\"maxPositionEmbeddings\"",
       "from 2 to"},
      {shapesWith("", smallWith("ropeTheta", "0")), "\"ropeTheta\"", "above 0"},
      {shapesWith("", smallWith("ropeTheta", "-10000")), "\"ropeTheta\"", "above 0"},
      {shapesWith("", smallWith("rmsNormEps", "-1e-6")), "\"rmsNormEps\"", "above 0"},
      {shapesWith(R"("layerNormEps": -1e-5)"), "\"layerNormEps\"", "above 0"},
      {shapesWith(R"("numMelBins": 0)"), "\"numMelBins\"", "must be 128"},
      {shapesWith(R"("numMelBins": 1e12)"), "\"numMelBins\"", "must be 128"},
      {shapesWith(R"("convChunksize": 0)"), "\"convChunksize\"", "from 1 to"},
      {shapesWith(R"("convChunksize": -500)"), "\"convChunksize\"", "from 1 to"},
      {shapesWith(R"("nWindowInfer": 0)"), "\"nWindowInfer\"", "from 1 to"},
      // Sizes beyond what the machine can address.
      {shapesWith("", smallWith("vocabSize", "1e15")), "\"vocabSize\"", "from 1 to 1048576"},
      {shapesWith(R"("encoderFFNDim": 4611686018427387904)"), "\"encoderFFNDim\"",
       "from 1 to 65536"},
      {shapesWith("", smallWith("headDim", "1048576")), "\"headDim\"", "from 2 to 65536"},
      {shapesWith("", smallWith("headDim", "8192")), "\"numHeads\" x \"headDim\"", "at most 65536"},
      // What the layers' divisions and reshapes need.
      {shapesWith(R"("dModel": 2)"), "\"dModel\"", "from 4 to"},
      {shapesWith(R"("dModel": 895)"), "\"dModel\"", "even"},
      {shapesWith(R"("convOutInputDim": 7000)"), "\"convOutInputDim\"", "= 7680"},
      {shapesWith(R"("downsampleHiddenSize": 240)"), "\"convOutInputDim\"", "= 3840"},
      {shapesWith("", smallWith("numKVHeads", "3")), "\"numKVHeads\"",
       "a divisor of \"numHeads\" (16)"},
      {shapesWith("", smallWith("numKVHeads", "0")), "\"numKVHeads\"", "from 1 to"},
      {shapesWith("", smallWith("headDim", "127")), "\"headDim\"", "even"},
      {shapesWith("", smallWith("headDim", "34")), "\"numHeads\" x \"headDim\"",
       "a multiple of \"groupSize\" (64)"},
      {shapesWith("", smallWith("intermediateSize", "3000")), "\"intermediateSize\"",
       "a multiple of \"groupSize\" (64)"},
      {shapesWith(R"("outputDim": 1000)", smallWith("hiddenSize", "1000")), "\"hiddenSize\"",
       "a multiple of \"groupSize\" (64)"},
      {shapesWith("", smallWith("groupSize", "48")), "\"groupSize\"", "one of 32, 64, 128"},
      {shapesWith("", smallWith("bits", "7")), "\"bits\"", "one of 3, 4, 5, 6, 8"},
      {shapesWith("", smallWith("bits", "0")), "\"bits\"", "one of 3, 4, 5, 6, 8"},
      {shapesWith(R"("outputDim": 2048)"), "\"outputDim\"", "they must be equal"},
      {shapesWith(R"("dropout": 1.5)"), "\"dropout\"", "from 0 to 1"},
      {shapesWith(R"("maxSourcePositions": 0)"), "\"maxSourcePositions\"", "from 1 to"},
      {shapesWith("", smallWithExtra(R"("ropeScaling": {"type": "linear", "factor": 0})")),
       "\"factor\"", "above 0"},
      {shapesWith("", smallWithExtra(R"("ropeScaling": {"type": "linear",
                                                         "original_max_position_embeddings": 0})")),
       "\"original_max_position_embeddings\"", "from 1 to"},
  };
  // The encoder cases lean on the small preset for the values they leave out: 3 is refused as a
  // head count because it does not divide 896.
  const ModelShapes presets{Qwen3AudioEncoderConfig::small(), TextDecoderConfig::small()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      modelShapesFromJson(c.json, presets);
      ADD_FAILURE() << "expected ConfigJsonError";
    } catch (const ConfigJsonError& e) {
      const std::string message = e.what();
      // Both parts are needed. 895 is odd and also not a multiple of 14, so only the expected word
      // "even" tells which rule was reported.
      EXPECT_NE(message.find(c.key), std::string::npos) << message;
      EXPECT_NE(message.find(c.allowed), std::string::npos) << message;
    }
  }
}

TEST(ModelShapesJson, AFileIsReadAndAnUnreadableOneIsNamed) {
  const ModelShapes presets{Qwen3AudioEncoderConfig::small(), TextDecoderConfig::small()};
  ModelShapes shapes = presets;
  shapes.encoder.encoderLayers = 3;
  // The process id keeps test processes that run at the same time from using each other's file.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("tolvan_shapes_" + std::to_string(::getpid()));
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read on the next line.
  std::ofstream(path) << toJson(shapes);
  EXPECT_EQ(readModelShapesFile(path, presets), shapes);
  // Removing the file turns the same path into the unreadable case, so the second read differs
  // from the first only in that the file is gone.
  std::filesystem::remove(path);
  try {
    readModelShapesFile(path, presets);
    FAIL() << "expected ConfigJsonError";
  } catch (const ConfigJsonError& e) {
    EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
  }
}

// A --config naming a FIFO once waited forever for a writer; it is refused at once, as
// are other files that are not regular.
TEST(ModelShapesJson, AFifoOrDirectoryGivenAsTheShapesFileIsRefusedAtOnceNamingIt) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tolvan_shapes_dir_" + std::to_string(::getpid()));
  std::filesystem::create_directory(dir);
  const std::filesystem::path fifo = dir / "shapes.fifo";
  // Nothing ever opens the other end, so a plain blocking open for reading would hang the test
  // here instead of failing it. The kind of file has to be found out before such an open.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::filesystem::path path;
    const char* kind;
  };
  const ModelShapes presets{Qwen3AudioEncoderConfig::small(), TextDecoderConfig::small()};
  // The directory that holds the FIFO doubles as the second case. Both messages must give the path
  // and the kind of file, so a general "cannot read" would not be enough.
  for (const Case& c : {Case{fifo, "a pipe (FIFO)"}, Case{dir, "a directory"}}) {
    SCOPED_TRACE(c.path);
    try {
      readModelShapesFile(c.path, presets);
      ADD_FAILURE() << "expected ConfigJsonError";
    } catch (const ConfigJsonError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.path.string()), std::string::npos) << message;
      EXPECT_NE(message.find(c.kind), std::string::npos) << message;
    }
  }
  // Runs after both cases because it deletes the FIFO along with the directory that was itself
  // under test.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qwen3_asr
