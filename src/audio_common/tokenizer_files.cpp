#include "audio_common/tokenizer_files.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "audio_common/errors.h"
#include "input_files/regular_file.h"
#include "unicode_text/utf8.h"

namespace audio_common {
namespace {

using Json = nlohmann::json;

constexpr size_t kMaxMessage = 300;  // bytes of the parser's message kept in errors

// Shared part of the event handlers below: nesting depth with its limit, and the
// parser's own message on a syntax error.
class JsonEvents {
 public:
  bool binary(Json::binary_t&) { return true; }  // not produced by the JSON parser

  bool parse_error(size_t, const std::string&, const Json::exception& e) {
    std::string message = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag, and cut the quoted
    // input, which can be the whole rest of the file after an unclosed string.
    if (const size_t close = message.find("] "); message.starts_with("[") && close != std::string::npos)
      message.erase(0, close + 2);
    if (message.size() > kMaxMessage) message.replace(kMaxMessage, std::string::npos, "...");
    syntaxError_ = message;
    return false;
  }

  // Throws JsonError when the parse stopped on a syntax error or on excessive nesting.
  void throwIfFailed(bool parsed, const std::string& path) const {
    if (parsed) return;
    if (tooDeep_) throw JsonError(path, "it nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    throw JsonError(path, syntaxError_);
  }

 protected:
  // Enters an object or array; false (stop parsing) past the depth limit.
  bool enter() {
    if (++depth_ > kMaxJsonDepth) tooDeep_ = true;
    return !tooDeep_;
  }
  void leave() { --depth_; }
  int depth() const { return depth_; }

 private:
  int depth_ = 0;
  bool tooDeep_ = false;
  std::string syntaxError_;
};

// Collects {token: id} entries; any other shape marks the vocabulary invalid but
// parsing goes on, so that a syntax error anywhere still reports as one.
class VocabularyEvents : public JsonEvents {
 public:
  explicit VocabularyEvents(BulkArena& arena) : entries(ArenaAllocator<char>(&arena)), arena_(arena) {}

  ArenaVector<std::pair<std::string_view, int64_t>> entries;
  bool valid = true;

  bool null() { return value(std::nullopt); }
  bool boolean(bool) { return value(std::nullopt); }
  bool number_integer(int64_t v) { return value(v); }
  bool number_unsigned(uint64_t v) {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return value(std::nullopt);
    return value(static_cast<int64_t>(v));
  }
  bool number_float(double, const std::string&) { return value(std::nullopt); }
  bool string(std::string&) { return value(std::nullopt); }
  bool start_object(size_t) {
    if (depth() != 0) invalidate();
    return enter();
  }
  bool start_array(size_t) {
    invalidate();
    return enter();
  }
  bool end_object() { return leave(), true; }
  bool end_array() { return leave(), true; }
  bool key(std::string& k) {
    if (depth() == 1) key_ = std::move(k);
    return true;
  }

 private:
  bool value(std::optional<int64_t> id) {
    if (depth() == 0 || !id) {
      invalidate();
    } else if (depth() == 1 && valid) {
      entries.emplace_back(arena_.copy(key_), *id);
    }
    return true;
  }
  void invalidate() {
    valid = false;
    entries.clear();
  }
  BulkArena& arena_;
  std::string key_;
};

// Picks "content" strings out of the "added_tokens_decoder" object:
// depth 1 is the top object, 2 the decoder object, 3 one entry.
class AddedTokenEvents : public JsonEvents {
 public:
  struct Entry {
    std::string key;
    std::optional<std::string> content;
  };
  bool topIsObject = false;
  bool decoderFound = false;  // an "added_tokens_decoder" member that is an object of objects
  std::vector<Entry> entries;

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(int64_t) { return scalar(); }
  bool number_unsigned(uint64_t) { return scalar(); }
  bool number_float(double, const std::string&) { return scalar(); }
  bool string(std::string& s) {
    if (inContent()) entries.back().content = std::move(s);
    else scalar();
    return true;
  }
  bool start_object(size_t) {
    if (depth() == 0) topIsObject = true;
    if (depth() == 1 && topKey_ == "added_tokens_decoder") {
      inDecoder_ = true;
      decoderFound = true;  // until a member turns out not to be an object
      entries.clear();      // a repeated key: the later object wins
    }
    if (depth() == 2 && inDecoder_) {
      inEntry_ = true;
      memberKey_.clear();
      entries.push_back({std::move(entryKey_), std::nullopt});
    }
    if (depth() == 3) scalar();
    return enter();
  }
  bool start_array(size_t) {
    scalar();
    return enter();
  }
  bool end_object() {
    leave();
    if (depth() == 1) inDecoder_ = false;
    if (depth() == 2) inEntry_ = false;
    return true;
  }
  bool end_array() { return leave(), true; }
  bool key(std::string& k) {
    if (depth() == 1) topKey_ = k;
    else if (depth() == 2) entryKey_ = std::move(k);
    else if (depth() == 3) memberKey_ = std::move(k);
    return true;
  }

 private:
  // A value that is not an object where one is needed, or a non-string content.
  bool scalar() {
    if (depth() == 1 && topKey_ == "added_tokens_decoder") decoderFound = false;
    if (depth() == 2 && inDecoder_) decoderFound = false;
    if (inContent()) entries.back().content.reset();
    return true;
  }
  // At the value of an entry's "content" member.
  bool inContent() const { return inEntry_ && depth() == 3 && memberKey_ == "content"; }

  bool inDecoder_ = false;
  bool inEntry_ = false;
  std::string topKey_, entryKey_, memberKey_;
};

// Parses an optional sign and decimal digits, all within int64.
std::optional<int64_t> parseDecimalId(std::string_view key) {
  std::string_view digits = key;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  if (key[0] == '+') key.remove_prefix(1);
  int64_t id = 0;
  const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
  if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return id;
}

// Length of the line break starting at text[i], or 0 when there is none.
size_t lineBreakLength(std::string_view text, size_t i) {
  const auto c = static_cast<uint8_t>(text[i]);
  if (c >= 0x0A && c <= 0x0D) return 1;  // LF, VT, FF, CR
  if (c == 0xC2 && i + 1 < text.size() && static_cast<uint8_t>(text[i + 1]) == 0x85) return 2;  // NEL
  if (c == 0xE2 && i + 2 < text.size() && static_cast<uint8_t>(text[i + 1]) == 0x80 &&
      (static_cast<uint8_t>(text[i + 2]) == 0xA8 || static_cast<uint8_t>(text[i + 2]) == 0xA9))
    return 3;  // LS, PS
  return 0;
}

}  // namespace

std::string readTokenizerFile(const std::filesystem::path& path) {
  const input_files::RegularFile file(path.string());
  if (file.size() > kMaxTokenizerFileBytes) {
    throw Error("'" + path.string() + "' is " + std::to_string(file.size()) +
                " bytes; tokenizer files larger than " + std::to_string(kMaxTokenizerFileBytes) +
                " bytes are refused");
  }
  return file.read_all();
}

std::string quotedJson(std::string_view text) {
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

ArenaVector<std::pair<std::string_view, int64_t>> parseVocabulary(std::string_view json,
                                                                   const std::string& path, BulkArena& arena) {
  VocabularyEvents events(arena);
  events.throwIfFailed(Json::sax_parse(json.begin(), json.end(), &events), path);
  if (!events.valid) throw TokenizerError::invalidFormat("Expected {token: id} dictionary");
  return std::move(events.entries);
}

void checkVocabulary(std::span<const std::pair<std::string_view, int64_t>> entries,
                     const std::string& path) {
  const auto refuse = [&](const std::string& fault) {
    return TokenizerError::invalidFormat(
        "'" + path + "' " + fault + "; replace it with the vocab.json that came with the model");
  };
  if (entries.empty()) throw refuse("holds no tokens");
  for (const auto& [token, id] : entries) {
    if (id < 0 || id > kMaxTokenId)
      throw refuse("gives the token " + quotedJson(token) + " the id " + std::to_string(id) +
                   ", outside 0.." + std::to_string(kMaxTokenId));
  }
  std::vector<std::pair<int64_t, std::string_view>> byId;
  byId.reserve(entries.size());
  for (const auto& [token, id] : entries) byId.emplace_back(id, token);
  std::sort(byId.begin(), byId.end());
  const auto sharesId = [](const auto& a, const auto& b) {
    return a.first == b.first && a.second != b.second;  // one token listed twice is harmless
  };
  const auto shared = std::adjacent_find(byId.begin(), byId.end(), sharesId);
  if (shared != byId.end())
    throw refuse("gives the id " + std::to_string(shared->first) + " to two tokens, " +
                 quotedJson(shared->second) + " and " + quotedJson(std::next(shared)->second) +
                 "; each token needs an id of its own");
}

std::optional<AddedTokens> parseAddedTokens(std::string_view json, const std::string& path) {
  AddedTokenEvents events;
  events.throwIfFailed(Json::sax_parse(json.begin(), json.end(), &events), path);
  if (!events.topIsObject || !events.decoderFound) return std::nullopt;
  AddedTokens added;
  for (auto& entry : events.entries) {
    const std::optional<int64_t> id = parseDecimalId(entry.key);
    if (id && entry.content) added.tokens.emplace_back(*id, std::move(*entry.content));
    else added.skippedKeys.push_back(std::move(entry.key));
  }
  return added;
}

ArenaVector<MergeRule> parseMerges(std::string_view text, const std::string& path, BulkArena* arena) {
  if (const size_t bad = unicode_text::findInvalidUTF8(text); bad != text.size())
    throw Error("'" + path + "' is not valid UTF-8 text (bad byte sequence at offset " + std::to_string(bad) + ")");
  ArenaVector<MergeRule> rules{ArenaAllocator<MergeRule>(arena)};
  rules.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  int64_t lineNumber = 0;
  size_t lineStart = 0;
  auto takeLine = [&](std::string_view line) {
    const size_t space = line.find(' ');
    const bool header = lineNumber == 0 && line.starts_with("#version");
    if (!header && space != std::string_view::npos && line.find(' ', space + 1) == std::string_view::npos)
      rules.push_back({line.substr(0, space), line.substr(space + 1), lineNumber});
    ++lineNumber;
  };
  for (size_t i = 0; i < text.size();) {
    if (const size_t n = lineBreakLength(text, i)) {
      takeLine(text.substr(lineStart, i - lineStart));
      i += n;
      lineStart = i;
    } else {
      ++i;
    }
  }
  takeLine(text.substr(lineStart));
  return rules;
}

}  // namespace audio_common
