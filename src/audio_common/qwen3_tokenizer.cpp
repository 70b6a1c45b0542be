#include "audio_common/qwen3_tokenizer.h"

#include <algorithm>
#include <functional>
#include <future>
#include <utility>

#include "audio_common/audio_log.h"
#include "audio_common/byte_mapping.h"
#include "audio_common/errors.h"
#include "audio_common/tokenizer_files.h"
#include "unicode_text/characters.h"
#include "unicode_text/trimming.h"
#include "unicode_text/utf8.h"

namespace audio_common {

namespace {

// The rank table (keys and nodes in `arena`) and rule count of a merges.txt file.
struct LoadedMerges {
  MergeRanks ranks;
  size_t count = 0;
};

LoadedMerges readMerges(const std::filesystem::path& path, BulkArena& arena) {
  BulkArena scratch;
  const std::string text = readTokenizerFile(path);
  const ArenaVector<MergeRule> rules = parseMerges(text, path.string(), &scratch);
  LoadedMerges merges{MergeRanks(ArenaAllocator<char>(&arena)), rules.size()};
  merges.ranks.reserve(rules.size());
  std::string key;
  for (const MergeRule& rule : rules) {
    key.assign(rule.left).append(" ").append(rule.right);
    merges.ranks.insert_or_assign(arena.copy(key), rule.rank);  // a repeated pair keeps its later rank
  }
  return merges;
}

// `keys` as JSON strings, separated by commas; after the first five, how many more.
std::string quoteKeys(const std::vector<std::string>& keys) {
  constexpr size_t kShown = 5;
  std::string text;
  for (size_t i = 0; i < std::min(keys.size(), kShown); ++i) {
    if (i > 0) text += ", ";
    text += quotedJson(keys[i]);
  }
  if (keys.size() > kShown) text += " and " + std::to_string(keys.size() - kShown) + " more";
  return text;
}

// The added tokens of the tokenizer_config.json at `path`, after a "warning: " line for
// each thing passed over (see Qwen3Tokenizer::load). Throws Error when the file is
// missing, JsonError when it does not parse.
std::vector<std::pair<int64_t, std::string>> readAddedTokens(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path))
    throw Error("'" + path.string() + "' is missing; it belongs beside vocab.json (the prompt's "
                "special tokens come from it): copy it from the model's original files");
  auto added = parseAddedTokens(readTokenizerFile(path), path.string());
  if (!added) {
    writeToStandardError("warning: '" + path.string() +
                         "' has no \"added_tokens_decoder\" object of objects; no added tokens "
                         "were loaded from it\n");
    return {};
  }
  if (!added->skippedKeys.empty())
    writeToStandardError("warning: '" + path.string() + "': skipped " +
                         std::to_string(added->skippedKeys.size()) +
                         " malformed \"added_tokens_decoder\" entries (keys " +
                         quoteKeys(added->skippedKeys) +
                         "); each needs a decimal id as its key and a string \"content\"\n");
  writeToStandardError("Loaded " + std::to_string(added->tokens.size()) +
                       " added tokens from tokenizer_config.json\n");
  return std::move(added->tokens);
}

constexpr const char* kWithoutMerges =
    "; text is encoded one token per character, not as the model expects\n";

}  // namespace

void Qwen3Tokenizer::load(const std::filesystem::path& vocabPath) {
  const std::filesystem::path dir = vocabPath.parent_path();
  const std::filesystem::path mergesPath = dir / "merges.txt";
  const std::filesystem::path configPath = dir / "tokenizer_config.json";

  // The merges take as long as the vocabulary; read them on a second thread, which
  // alone uses mergesArena_ until it is joined. Their failure is reported only after
  // the vocabulary and added tokens are stored.
  std::future<LoadedMerges> merges;
  if (std::filesystem::exists(mergesPath)) {
    merges = std::async(std::launch::async, readMerges, mergesPath, std::ref(mergesArena_));
  }

  // A vocabulary or config failure ends the load here, before anything is stored; the
  // future's destructor waits for the merges thread and drops its result.
  {
    BulkArena scratch;
    const auto entries = parseVocabulary(readTokenizerFile(vocabPath), vocabPath.string(), scratch);
    checkVocabulary(entries, vocabPath.string());
    const auto added = readAddedTokens(configPath);
    idToToken_.reserve(idToToken_.size() + entries.size());
    tokenToId_.reserve(tokenToId_.size() + entries.size());
    for (const auto& [token, id] : entries) store(id, token);
    for (const auto& [id, content] : added) store(id, content);
  }

  if (merges.valid()) {
    LoadedMerges loaded = merges.get();
    if (bpeMergeRanks_.empty()) {
      bpeMergeRanks_ = std::move(loaded.ranks);  // same arena: the nodes move over
    } else {
      for (const auto& [key, rank] : loaded.ranks) bpeMergeRanks_.insert_or_assign(key, rank);
    }
    mergeCount_ += loaded.count;
    if (loaded.count == 0)
      writeToStandardError("warning: '" + mergesPath.string() + "' holds no merge rules" +
                           kWithoutMerges);
  } else {
    writeToStandardError("warning: there is no merges.txt beside '" + vocabPath.string() + "'" +
                         kWithoutMerges);
  }

  writeToStandardError("Loaded tokenizer with " + std::to_string(idToToken_.size()) + " tokens, " +
                       std::to_string(mergeCount_) + " merges\n");
}

void Qwen3Tokenizer::store(int64_t id, std::string_view token) {
  token = tokenArena_.copy(token);
  tokenToId_.insert_or_assign(token, id);
  idToToken_.insert_or_assign(id, token);
}

std::vector<int64_t> Qwen3Tokenizer::encode(std::string_view text) const {
  std::vector<int64_t> ids;
  if (mergeCount_ == 0) {
    for (std::string_view character : unicode_text::userCharacters(text)) {
      if (auto it = tokenToId_.find(character); it != tokenToId_.end()) ids.push_back(it->second);
    }
    return ids;
  }
  std::string mapped;
  std::vector<std::string_view> symbols;
  for (std::string_view piece : unicode_text::splitBeforeBlanks(text)) {
    mapped.clear();
    for (char byte : piece) mapped.append(byteEncoderUtf8(static_cast<uint8_t>(byte)));
    mergeByRank(mapped, bpeMergeRanks_, symbols);
    for (std::string_view symbol : symbols) {
      if (auto it = tokenToId_.find(symbol); it != tokenToId_.end()) ids.push_back(it->second);
    }
  }
  return ids;
}

std::string Qwen3Tokenizer::decode(std::span<const int64_t> tokens) const {
  std::string bytes;
  for (int64_t id : tokens) {
    const auto it = idToToken_.find(id);
    if (it == idToToken_.end()) continue;
    const std::string_view token = it->second;
    if (token.starts_with("<|") && token.ends_with("|>")) continue;  // special tokens never show
    if (token.starts_with("<") && token.ends_with(">") && token.find('|') == std::string_view::npos) {
      bytes += token;
      continue;
    }
    // Vocabulary tokens are byte-mapped text, one character per code point; a code
    // point that maps to no byte stands for itself.
    for (size_t pos = 0; pos < token.size();) {
      const size_t start = pos;
      const int32_t c = unicode_text::nextCodePoint(token, pos);
      if (const auto byte = c >= 0 ? byteDecoder(static_cast<char32_t>(c)) : std::nullopt) {
        bytes.push_back(static_cast<char>(*byte));
      } else {
        bytes.append(token.substr(start, pos - start));
      }
    }
  }
  return std::string(
      unicode_text::trimmed(unicode_text::repairUTF8(bytes), unicode_text::isSpaceOrTab));
}

std::optional<int64_t> Qwen3Tokenizer::getTokenId(std::string_view token) const {
  const auto it = tokenToId_.find(token);
  if (it == tokenToId_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Qwen3Tokenizer::getToken(int64_t id) const {
  const auto it = idToToken_.find(id);
  if (it == idToToken_.end()) return std::nullopt;
  return std::string(it->second);
}

void Qwen3Tokenizer::debugTokenMappings(std::ostream& out) const {
  static const char* const kTexts[] = {
      "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>", "<|audio_pad|>",
      "<asr_text>",   "<|endoftext|>", "system", "user", "assistant", "language", "English",
      "\xC4\xA0system", "\xC4\xA0user", "\xC4\xA0" "assistant", "\xC4\xA0language",
      "\xC4\xA0" "English", "\n", "\xC4\x8A",
  };
  out << "Token ID mappings:\n";
  for (const char* text : kTexts) {
    out << "  '" << text << "' -> ";
    if (const auto id = getTokenId(text)) out << *id << '\n';
    else out << "NOT FOUND\n";
  }
}

}  // namespace audio_common
