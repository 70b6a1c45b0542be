// JSON reading and writing of the shape records. Reading is strict about types and
// ranges so that a bad file fails as a whole instead of yielding a truncated value, and
// every record read is checked for values the layers can be built from.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "input_files/regular_file.h"
#include "qwen3_asr/audio_preprocessing.h"
#include "qwen3_asr/configuration.h"
#include "tensor/quantized.h"

namespace qwen3_asr {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Throws the ConfigJsonError "<record> JSON: <what>.".
[[noreturn]] void fail(const char* record, const std::string& what) {
  throw ConfigJsonError(std::string(record) + " JSON: " + what + ".");
}

// How messages name a key: key "dModel".
std::string keyText(const char* key) { return std::string("key \"") + key + "\""; }

// The text of a value that breaks a rule: "<subject> must be <rule>, not <actual>".
std::string mustBe(const std::string& subject, const std::string& rule, const std::string& actual) {
  return subject + " must be " + rule + ", not " + actual;
}

// Reads one record's keys; `record` names the record in error messages.
class Reader {
 public:
  Reader(const Json& object, const char* record) : object_(object), record_(record) {
    if (!object.is_object()) fail("the JSON value is not an object");
  }

  // The value of a key that must be present.
  const Json& required(const char* key) const {
    const Json* v = optional(key);
    if (!v) fail(std::string("the required key \"") + key + "\" is missing");
    return *v;
  }

  // The value of an optional key, or null when it is missing or JSON null.
  const Json* optional(const char* key) const {
    auto it = object_.find(key);
    return it == object_.end() || it->is_null() ? nullptr : &*it;
  }

  int64_t integer(const char* key, const Json& v) const {
    if (v.is_number_unsigned()) {
      if (v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
        return int64_t(v.get<uint64_t>());
    } else if (v.is_number_integer()) {
      return v.get<int64_t>();
    } else if (v.is_number_float()) {
      const double d = v.get<double>();
      // 2^63 is exact as a double; everything below it converts without overflow.
      if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
          d < 9223372036854775808.0)
        return int64_t(d);
    }
    failValue(key, v, "a 64-bit integer");
  }

  float real(const char* key, const Json& v) const {
    if (v.is_number()) {
      const double d = v.get<double>();
      if (std::isfinite(d) && std::fabs(d) <= double(std::numeric_limits<float>::max()))
        return float(d);
    }
    failValue(key, v, "a number that fits a 32-bit float");
  }

  bool boolean(const char* key, const Json& v) const {
    if (!v.is_boolean()) failValue(key, v, "true or false");
    return v.get<bool>();
  }

  std::string string(const char* key, const Json& v) const {
    if (!v.is_string()) failValue(key, v, "a string");
    return v.get<std::string>();
  }

  int64_t integer(const char* key) const { return integer(key, required(key)); }
  float real(const char* key) const { return real(key, required(key)); }

 private:
  [[noreturn]] void fail(const std::string& what) const { qwen3_asr::fail(record_, what); }
  [[noreturn]] void failValue(const char* key, const Json& v, const char* expected) const {
    fail(mustBe(keyText(key), expected, v.dump()));
  }

  const Json& object_;
  const char* record_;
};

Json parse(const std::string& text, const char* record) {
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    throw ConfigJsonError(std::string(record) + " JSON: the text is not valid JSON (" + e.what() +
                          ").");
  } catch (const Json::out_of_range& e) {  // a number beyond the range of a double
    throw ConfigJsonError(std::string(record) + " JSON: a number is out of range (" + e.what() +
                          ").");
  }
}

RopeScaling readRopeScaling(const Json& object) {
  const Reader r(object, "RopeScaling");
  RopeScaling s;
  s.type = r.string("type", r.required("type"));
  if (const Json* v = r.optional("factor")) s.factor = r.real("factor", *v);
  if (const Json* v = r.optional("original_max_position_embeddings"))
    s.originalMaxPositionEmbeddings = r.integer("original_max_position_embeddings", *v);
  return s;
}

// The shortest decimal form of a float that reads back to it: 1e-06 for 1e-6f rather
// than 9.999999974752427e-07.
std::string realText(float value) {
  char buf[32];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

// A float as the JSON number of its shortest decimal form.
OrderedJson shortestNumber(float value) { return OrderedJson(std::stod(realText(value))); }

OrderedJson ropeScalingObject(const RopeScaling& s) {
  OrderedJson j = OrderedJson::object();
  j["type"] = s.type;
  if (s.factor) j["factor"] = shortestNumber(*s.factor);
  if (s.originalMaxPositionEmbeddings)
    j["original_max_position_embeddings"] = *s.originalMaxPositionEmbeddings;
  return j;
}

// Upper bounds of the sizes, far above the large presets (widths up to 7680, 151936
// vocabulary rows, 28 layers, 65536 positions, windows of 800 frames). They keep every
// product the layers and the checkpoint layout form of sizes (a table of vocabulary rows
// by a width by the bit width, a key/value cache of layers x heads x head width x
// positions) far inside int64 and one matrix below 2^36 values, an amount the allocator
// refuses with an error where memory is short: an absurd shapes file fails here rather
// than wrapping a size around or asking for exabytes.
constexpr int64_t kMaxWidth = int64_t{1} << 16;   // any width of a layer or a head count
constexpr int64_t kMaxVocab = int64_t{1} << 20;   // embedding rows
constexpr int64_t kMaxLayers = int64_t{1} << 10;  // layers of the encoder or the decoder
constexpr int64_t kMaxSpan = int64_t{1} << 24;    // positions, or mel frames of a window

// An integer field of a record with its JSON key and the values it may hold.
template <class Record>
struct IntegerField {
  const char* key;
  int64_t Record::*field;
  int64_t min, max;
  const char* why = nullptr;  // the reason for the range, when it is not plain
};

// What a real field may hold.
enum class RealRange { positive, probability };

// A real field of a record with its JSON key and the values it may hold.
template <class Record>
struct RealField {
  const char* key;
  float Record::*field;
  RealRange range;
};

// The encoder record's fields with their JSON keys, in declaration order; reading,
// writing and checking all walk these tables.
using E = Qwen3AudioEncoderConfig;
constexpr int64_t kMelBins = WhisperFeatureExtractor::nMels;
constexpr IntegerField<E> kEncoderIntegers[] = {
    {"dModel", &E::dModel, 4, kMaxWidth, "the position table's halves need two columns each"},
    {"encoderAttentionHeads", &E::encoderAttentionHeads, 1, kMaxWidth},
    {"encoderFFNDim", &E::encoderFFNDim, 1, kMaxWidth},
    {"encoderLayers", &E::encoderLayers, 1, kMaxLayers},
    {"numMelBins", &E::numMelBins, kMelBins, kMelBins, "the mel bins of the feature extractor"},
    {"maxSourcePositions", &E::maxSourcePositions, 1, kMaxSpan},
    {"outputDim", &E::outputDim, 1, kMaxWidth},
    {"downsampleHiddenSize", &E::downsampleHiddenSize, 1, kMaxWidth},
    {"convChunksize", &E::convChunksize, 1, kMaxSpan},
    {"nWindow", &E::nWindow, 1, kMaxSpan},
    {"nWindowInfer", &E::nWindowInfer, 1, kMaxSpan},
    {"convOutInputDim", &E::convOutInputDim, 1, kMaxWidth},
};
constexpr RealField<E> kEncoderReals[] = {
    {"dropout", &E::dropout, RealRange::probability},
    {"attentionDropout", &E::attentionDropout, RealRange::probability},
    {"activationDropout", &E::activationDropout, RealRange::probability},
    {"layerNormEps", &E::layerNormEps, RealRange::positive},
};

// The decoder record's checked fields; groupSize and bits are checked against the
// quantized layouts instead.
using D = TextDecoderConfig;
constexpr IntegerField<D> kDecoderIntegers[] = {
    {"vocabSize", &D::vocabSize, 1, kMaxVocab},
    {"hiddenSize", &D::hiddenSize, 1, kMaxWidth},
    {"numLayers", &D::numLayers, 1, kMaxLayers},
    {"numHeads", &D::numHeads, 1, kMaxWidth},
    {"numKVHeads", &D::numKVHeads, 1, kMaxWidth},
    {"headDim", &D::headDim, 2, kMaxWidth},
    {"intermediateSize", &D::intermediateSize, 1, kMaxWidth},
    {"maxPositionEmbeddings", &D::maxPositionEmbeddings, 2, kMaxSpan,
     "room for a prompt token and a generated one"},
};
constexpr RealField<D> kDecoderReals[] = {
    {"rmsNormEps", &D::rmsNormEps, RealRange::positive},
    {"ropeTheta", &D::ropeTheta, RealRange::positive},
};

// Throws ConfigJsonError naming `key` of `record` unless min <= value <= max; `why`, when
// given, explains the range.
void checkInteger(const char* record, const char* key, int64_t value, int64_t min, int64_t max,
                  const char* why = nullptr) {
  if (value >= min && value <= max) return;
  std::string rule = min == max
                         ? std::to_string(min)
                         : "an integer from " + std::to_string(min) + " to " + std::to_string(max);
  if (why) rule += std::string(" (") + why + ")";
  fail(record, mustBe(keyText(key), rule, std::to_string(value)));
}

// Throws ConfigJsonError naming `key` of `record` unless value lies in `range`.
void checkReal(const char* record, const char* key, float value, RealRange range) {
  // The reader admits finite values only.
  if (range == RealRange::positive && value > 0) return;
  if (range == RealRange::probability && value >= 0 && value <= 1) return;
  const char* rule = range == RealRange::positive ? "a number above 0" : "a number from 0 to 1";
  fail(record, mustBe(keyText(key), rule, realText(value)));
}

// Checks every field of `c` that `integers` and `reals` list.
template <class Record, size_t I, size_t R>
void checkFields(const char* record, const Record& c, const IntegerField<Record> (&integers)[I],
                 const RealField<Record> (&reals)[R]) {
  for (const auto& f : integers) checkInteger(record, f.key, c.*f.field, f.min, f.max, f.why);
  for (const auto& f : reals) checkReal(record, f.key, c.*f.field, f.range);
}

// `value` of `key` must be one of `allowed`, the quantized layouts of the tensor library.
void checkLayoutValue(const char* record, const char* key, int64_t value,
                      std::span<const int> allowed) {
  if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return;
  std::string list;
  for (const int a : allowed) list += (list.empty() ? "" : ", ") + std::to_string(a);
  fail(record,
       mustBe(keyText(key), "one of " + list + " (the quantized layouts this program reads)",
              std::to_string(value)));
}

// Frequency rows left of `bins` mel bins by the encoder's three convolutions (3 x 3
// kernels, stride 2, padding 1: each keeps ceil(n / 2) rows).
int64_t rowsAfterConvolutions(int64_t bins) {
  for (int i = 0; i < 3; ++i) bins = (bins + 1) / 2;
  return bins;
}

// The checks of each record throw ConfigJsonError naming the first key whose value the
// layers cannot be built from, and what it may be.
void checkEncoder(const Qwen3AudioEncoderConfig& c) {
  const char* record = "Qwen3AudioEncoderConfig";
  checkFields(record, c, kEncoderIntegers, kEncoderReals);
  if (c.dModel % 2 != 0) {
    fail(record, mustBe(keyText("dModel"), "even (the position table has a sine and a cosine half)",
                        std::to_string(c.dModel)));
  }
  if (c.dModel % c.encoderAttentionHeads != 0) {
    fail(record, mustBe(keyText("encoderAttentionHeads"),
                        "a divisor of \"dModel\" (" + std::to_string(c.dModel) + ")",
                        std::to_string(c.encoderAttentionHeads)));
  }
  const int64_t rows = rowsAfterConvolutions(c.numMelBins);
  if (c.convOutInputDim != c.downsampleHiddenSize * rows) {
    fail(record,
         mustBe(keyText("convOutInputDim"),
                "\"downsampleHiddenSize\" x the " + std::to_string(rows) +
                    " frequency rows the convolutions leave of " + std::to_string(c.numMelBins) +
                    " mel bins = " + std::to_string(c.downsampleHiddenSize * rows),
                std::to_string(c.convOutInputDim)));
  }
}

void checkRopeScaling(const RopeScaling& s) {
  const char* record = "RopeScaling";
  if (s.factor) checkReal(record, "factor", *s.factor, RealRange::positive);
  if (s.originalMaxPositionEmbeddings) {
    checkInteger(record, "original_max_position_embeddings", *s.originalMaxPositionEmbeddings, 1,
                 kMaxSpan);
  }
}

// Every listed group size is a whole number of 32-bit words at every listed bit width, so
// a width of whole groups packs at any bit width.
static_assert(std::all_of(tensor::kQuantizedGroupSizes.begin(), tensor::kQuantizedGroupSizes.end(),
                          [](int g) { return g % 32 == 0; }));

void checkDecoder(const TextDecoderConfig& c) {
  const char* record = "TextDecoderConfig";
  checkFields(record, c, kDecoderIntegers, kDecoderReals);
  checkLayoutValue(record, "groupSize", c.groupSize, tensor::kQuantizedGroupSizes);
  checkLayoutValue(record, "bits", c.bits, tensor::kQuantizedBits);
  if (c.numHeads % c.numKVHeads != 0) {
    fail(record, mustBe(keyText("numKVHeads"),
                        "a divisor of \"numHeads\" (" + std::to_string(c.numHeads) + ")",
                        std::to_string(c.numKVHeads)));
  }
  if (c.headDim % 2 != 0) {
    fail(record, mustBe(keyText("headDim"), "even (the rotary embedding turns pairs of values)",
                        std::to_string(c.headDim)));
  }
  // The input widths of the quantized layers: embedding and q/k/v/gate/up, o, down.
  const int64_t queryWidth = c.numHeads * c.headDim;  // at most 2^32: no overflow
  const std::string queryWidthText = "\"numHeads\" x \"headDim\"";
  if (queryWidth > kMaxWidth) {
    fail(record, mustBe(queryWidthText, "at most " + std::to_string(kMaxWidth),
                        std::to_string(queryWidth)));
  }
  const std::pair<std::string, int64_t> widths[] = {
      {keyText("hiddenSize"), c.hiddenSize},
      {queryWidthText, queryWidth},
      {keyText("intermediateSize"), c.intermediateSize}};
  for (const auto& [subject, width] : widths) {
    if (width % c.groupSize != 0) {
      fail(record,
           mustBe(subject, "a multiple of \"groupSize\" (" + std::to_string(c.groupSize) + ")",
                  std::to_string(width)));
    }
  }
  if (c.ropeScaling) checkRopeScaling(*c.ropeScaling);
}

// The encoder, then the decoder against the encoder it follows, then the decoder itself.
void checkShapes(const ModelShapes& s) {
  checkEncoder(s.encoder);
  if (s.encoder.outputDim != s.decoder.hiddenSize) {
    fail("ModelShapes", "the encoder's \"outputDim\" " + std::to_string(s.encoder.outputDim) +
                            " differs from the text decoder's \"hiddenSize\" " +
                            std::to_string(s.decoder.hiddenSize) +
                            "; the encoder's tokens enter the decoder, so they must be equal");
  }
  checkDecoder(s.decoder);
}

OrderedJson encoderObject(const Qwen3AudioEncoderConfig& c) {
  OrderedJson j = OrderedJson::object();
  for (const auto& f : kEncoderIntegers) j[f.key] = c.*f.field;
  for (const auto& f : kEncoderReals) j[f.key] = shortestNumber(c.*f.field);
  return j;
}

Qwen3AudioEncoderConfig readEncoder(const Json& object) {
  const Reader r(object, "Qwen3AudioEncoderConfig");
  Qwen3AudioEncoderConfig c;
  for (const auto& f : kEncoderIntegers) c.*f.field = r.integer(f.key);
  for (const auto& f : kEncoderReals) c.*f.field = r.real(f.key);
  return c;
}

// The encoder record with the keys object has; the others keep the values of `defaults`.
Qwen3AudioEncoderConfig readEncoderOver(const Json& object,
                                        const Qwen3AudioEncoderConfig& defaults) {
  const Reader r(object, "Qwen3AudioEncoderConfig");
  Qwen3AudioEncoderConfig c = defaults;
  for (const auto& f : kEncoderIntegers) {
    if (const Json* v = r.optional(f.key)) c.*f.field = r.integer(f.key, *v);
  }
  for (const auto& f : kEncoderReals) {
    if (const Json* v = r.optional(f.key)) c.*f.field = r.real(f.key, *v);
  }
  return c;
}

OrderedJson decoderObject(const TextDecoderConfig& c) {
  OrderedJson j = OrderedJson::object();
  j["vocabSize"] = c.vocabSize;
  j["hiddenSize"] = c.hiddenSize;
  j["numLayers"] = c.numLayers;
  j["numHeads"] = c.numHeads;
  j["numKVHeads"] = c.numKVHeads;
  j["headDim"] = c.headDim;
  j["intermediateSize"] = c.intermediateSize;
  j["maxPositionEmbeddings"] = c.maxPositionEmbeddings;
  j["rmsNormEps"] = shortestNumber(c.rmsNormEps);
  j["ropeTheta"] = shortestNumber(c.ropeTheta);
  if (c.ropeScaling) j["ropeScaling"] = ropeScalingObject(*c.ropeScaling);
  j["tieWordEmbeddings"] = c.tieWordEmbeddings;
  j["groupSize"] = c.groupSize;
  j["bits"] = c.bits;
  return j;
}

TextDecoderConfig readDecoder(const Json& object) {
  const Reader r(object, "TextDecoderConfig");
  TextDecoderConfig c;
  c.vocabSize = r.integer("vocabSize");
  c.hiddenSize = r.integer("hiddenSize");
  c.numLayers = r.integer("numLayers");
  c.numHeads = r.integer("numHeads");
  c.numKVHeads = r.integer("numKVHeads");
  c.headDim = r.integer("headDim");
  c.intermediateSize = r.integer("intermediateSize");
  c.maxPositionEmbeddings = r.integer("maxPositionEmbeddings");
  c.rmsNormEps = r.real("rmsNormEps");
  c.ropeTheta = r.real("ropeTheta");
  if (const Json* v = r.optional("ropeScaling")) c.ropeScaling = readRopeScaling(*v);
  c.tieWordEmbeddings = r.boolean("tieWordEmbeddings", r.required("tieWordEmbeddings"));
  c.groupSize = r.integer("groupSize");
  c.bits = r.integer("bits");
  return c;
}

}  // namespace

std::string toJson(const RopeScaling& scaling) { return ropeScalingObject(scaling).dump(); }

std::string toJson(const TextDecoderConfig& c) { return decoderObject(c).dump(); }

RopeScaling ropeScalingFromJson(const std::string& json) {
  RopeScaling s = readRopeScaling(parse(json, "RopeScaling"));
  checkRopeScaling(s);
  return s;
}

TextDecoderConfig textDecoderConfigFromJson(const std::string& json) {
  TextDecoderConfig c = readDecoder(parse(json, "TextDecoderConfig"));
  checkDecoder(c);
  return c;
}

std::string toJson(const Qwen3AudioEncoderConfig& config) { return encoderObject(config).dump(); }

Qwen3AudioEncoderConfig audioEncoderConfigFromJson(const std::string& json) {
  Qwen3AudioEncoderConfig c = readEncoder(parse(json, "Qwen3AudioEncoderConfig"));
  checkEncoder(c);
  return c;
}

std::string toJson(const ModelShapes& shapes) {
  OrderedJson j = OrderedJson::object();
  j["encoder"] = encoderObject(shapes.encoder);
  j["decoder"] = decoderObject(shapes.decoder);
  return j.dump(2);
}

ModelShapes modelShapesFromJson(const std::string& json) {
  const Json object = parse(json, "ModelShapes");
  const Reader r(object, "ModelShapes");
  ModelShapes shapes{readEncoder(r.required("encoder")), readDecoder(r.required("decoder"))};
  checkShapes(shapes);
  return shapes;
}

ModelShapes modelShapesFromJson(const std::string& json, const ModelShapes& presets) {
  const Json object = parse(json, "ModelShapes");
  const Reader r(object, "ModelShapes");
  ModelShapes shapes = presets;
  if (const Json* encoder = r.optional("encoder"))
    shapes.encoder = readEncoderOver(*encoder, presets.encoder);
  if (const Json* decoder = r.optional("decoder")) shapes.decoder = readDecoder(*decoder);
  checkShapes(shapes);
  return shapes;
}

ModelShapes readModelShapesFile(const std::filesystem::path& path, const ModelShapes& presets) {
  std::string text;
  try {
    // A FIFO or device is refused at once rather than waited on.
    text = input_files::RegularFile(path.string()).read_all();
  } catch (const input_files::NotRegularFileError& e) {
    throw ConfigJsonError(std::string("the shapes file must be a regular file: ") + e.what() + ".");
  } catch (const std::system_error& e) {
    throw ConfigJsonError(std::string("cannot read the shapes file: ") + e.what() + ".");
  }
  try {
    return modelShapesFromJson(text, presets);
  } catch (const ConfigJsonError& e) {
    throw ConfigJsonError(path.string() + ": " + e.what());
  }
}

}  // namespace qwen3_asr
