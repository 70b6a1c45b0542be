// JSON reading and writing of the decoder records. Reading is strict about types and
// ranges so that a bad file fails as a whole instead of yielding a truncated value.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "qwen3_asr/configuration.h"

namespace qwen3_asr {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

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
  [[noreturn]] void fail(const std::string& what) const {
    throw ConfigJsonError(std::string(record_) + " JSON: " + what + ".");
  }
  [[noreturn]] void failValue(const char* key, const Json& v, const char* expected) const {
    fail(std::string("key \"") + key + "\" must be " + expected + ", not " + v.dump());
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

// A float as the JSON number with the shortest decimal form that reads back to it,
// so 1e-6f is written as 1e-06 rather than 9.999999974752427e-07.
OrderedJson shortestNumber(float value) {
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  return OrderedJson(std::stod(std::string(buf, end)));
}

OrderedJson ropeScalingObject(const RopeScaling& s) {
  OrderedJson j = OrderedJson::object();
  j["type"] = s.type;
  if (s.factor) j["factor"] = shortestNumber(*s.factor);
  if (s.originalMaxPositionEmbeddings)
    j["original_max_position_embeddings"] = *s.originalMaxPositionEmbeddings;
  return j;
}

// The encoder record's fields with their JSON keys, in declaration order; reading and
// writing both walk this table.
struct EncoderIntegerField {
  const char* key;
  int64_t Qwen3AudioEncoderConfig::*field;
};
struct EncoderRealField {
  const char* key;
  float Qwen3AudioEncoderConfig::*field;
};
using E = Qwen3AudioEncoderConfig;
constexpr EncoderIntegerField kEncoderIntegers[] = {
    {"dModel", &E::dModel},
    {"encoderAttentionHeads", &E::encoderAttentionHeads},
    {"encoderFFNDim", &E::encoderFFNDim},
    {"encoderLayers", &E::encoderLayers},
    {"numMelBins", &E::numMelBins},
    {"maxSourcePositions", &E::maxSourcePositions},
    {"outputDim", &E::outputDim},
    {"downsampleHiddenSize", &E::downsampleHiddenSize},
    {"convChunksize", &E::convChunksize},
    {"nWindow", &E::nWindow},
    {"nWindowInfer", &E::nWindowInfer},
    {"convOutInputDim", &E::convOutInputDim},
};
constexpr EncoderRealField kEncoderReals[] = {
    {"dropout", &E::dropout},
    {"attentionDropout", &E::attentionDropout},
    {"activationDropout", &E::activationDropout},
    {"layerNormEps", &E::layerNormEps},
};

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
  return readRopeScaling(parse(json, "RopeScaling"));
}

TextDecoderConfig textDecoderConfigFromJson(const std::string& json) {
  return readDecoder(parse(json, "TextDecoderConfig"));
}

std::string toJson(const Qwen3AudioEncoderConfig& config) { return encoderObject(config).dump(); }

Qwen3AudioEncoderConfig audioEncoderConfigFromJson(const std::string& json) {
  return readEncoder(parse(json, "Qwen3AudioEncoderConfig"));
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
  return {readEncoder(r.required("encoder")), readDecoder(r.required("decoder"))};
}

ModelShapes modelShapesFromJson(const std::string& json, const ModelShapes& presets) {
  const Json object = parse(json, "ModelShapes");
  const Reader r(object, "ModelShapes");
  ModelShapes shapes = presets;
  if (const Json* encoder = r.optional("encoder"))
    shapes.encoder = readEncoderOver(*encoder, presets.encoder);
  if (const Json* decoder = r.optional("decoder")) shapes.decoder = readDecoder(*decoder);
  return shapes;
}

ModelShapes readModelShapesFile(const std::filesystem::path& path, const ModelShapes& presets) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  if (!file) throw ConfigJsonError("cannot read the shapes file " + path.string() + ".");
  try {
    return modelShapesFromJson(text.str(), presets);
  } catch (const ConfigJsonError& e) {
    throw ConfigJsonError(path.string() + ": " + e.what());
  }
}

}  // namespace qwen3_asr
