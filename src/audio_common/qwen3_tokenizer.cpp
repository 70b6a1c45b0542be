#include "audio_common/qwen3_tokenizer.h"

#include <utility>

#include "audio_common/audio_log.h"
#include "audio_common/byte_mapping.h"
#include "audio_common/tokenizer_files.h"
#include "audio_common/utf8_text.h"

namespace audio_common {

void Qwen3Tokenizer::load(const std::filesystem::path& vocabPath) {
  const std::string text = readTokenizerFile(vocabPath);
  auto entries = parseVocabulary(text, vocabPath.string());
  idToToken_.reserve(idToToken_.size() + entries.size());
  tokenToId_.reserve(tokenToId_.size() + entries.size());
  for (auto& [token, id] : entries) store(id, std::move(token));

  const std::filesystem::path dir = vocabPath.parent_path();
  if (std::filesystem::exists(dir / "tokenizer_config.json")) loadAddedTokens(dir / "tokenizer_config.json");
  if (std::filesystem::exists(dir / "merges.txt")) loadMerges(dir / "merges.txt");

  writeToStandardError("Loaded tokenizer with " + std::to_string(idToToken_.size()) + " tokens, " +
                       std::to_string(mergeCount_) + " merges\n");
}

void Qwen3Tokenizer::store(int64_t id, std::string token) {
  tokenToId_.insert_or_assign(token, id);
  idToToken_.insert_or_assign(id, std::move(token));
}

void Qwen3Tokenizer::loadAddedTokens(const std::filesystem::path& path) {
  const std::string text = readTokenizerFile(path);
  auto tokens = parseAddedTokens(text, path.string());
  if (!tokens) return;
  for (auto& [id, content] : *tokens) store(id, std::move(content));
  writeToStandardError("Loaded " + std::to_string(tokens->size()) + " added tokens from tokenizer_config.json\n");
}

void Qwen3Tokenizer::loadMerges(const std::filesystem::path& path) {
  const std::string text = readTokenizerFile(path);
  const std::vector<MergeRule> rules = parseMerges(text, path.string());
  bpeMergeRanks_.reserve(bpeMergeRanks_.size() + rules.size());
  std::string key;
  for (const MergeRule& rule : rules) {
    key.assign(rule.left).append(" ").append(rule.right);
    bpeMergeRanks_.insert_or_assign(key, rule.rank);  // a repeated pair keeps its later rank
  }
  mergeCount_ += rules.size();
}

std::vector<int64_t> Qwen3Tokenizer::encode(std::string_view text) const {
  std::vector<int64_t> ids;
  if (mergeCount_ == 0) {
    for (std::string_view character : userCharacters(text)) {
      if (auto it = tokenToId_.find(character); it != tokenToId_.end()) ids.push_back(it->second);
    }
    return ids;
  }
  std::string scratch;
  for (std::string_view piece : splitBeforeBlanks(text)) encodePiece(piece, scratch, ids);
  return ids;
}

void Qwen3Tokenizer::encodePiece(std::string_view piece, std::string& scratch, std::vector<int64_t>& out) const {
  scratch.clear();
  for (char byte : piece) scratch.append(byteEncoderUtf8(static_cast<uint8_t>(byte)));
  for (std::string_view symbol : mergeByRank(scratch, bpeMergeRanks_)) {
    if (auto it = tokenToId_.find(symbol); it != tokenToId_.end()) out.push_back(it->second);
  }
}

std::string Qwen3Tokenizer::decode(std::span<const int64_t> tokens) const {
  std::string bytes;
  for (int64_t id : tokens) {
    const auto it = idToToken_.find(id);
    if (it == idToToken_.end()) continue;
    const std::string& token = it->second;
    if (token.starts_with("<|") && token.ends_with("|>")) continue;  // special tokens never show
    if (token.starts_with("<") && token.ends_with(">") && token.find('|') == std::string::npos) {
      bytes += token;
      continue;
    }
    // Vocabulary tokens are byte-mapped text, one character per code point; a code
    // point that maps to no byte stands for itself.
    for (size_t pos = 0; pos < token.size();) {
      const size_t start = pos;
      const int32_t c = nextCodePoint(token, pos);
      if (const auto byte = c >= 0 ? byteDecoder(static_cast<char32_t>(c)) : std::nullopt) {
        bytes.push_back(static_cast<char>(*byte));
      } else {
        bytes.append(token, start, pos - start);
      }
    }
  }
  return std::string(trimBlanks(toValidUtf8(bytes)));
}

std::optional<int64_t> Qwen3Tokenizer::getTokenId(std::string_view token) const {
  const auto it = tokenToId_.find(token);
  if (it == tokenToId_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Qwen3Tokenizer::getToken(int64_t id) const {
  const auto it = idToToken_.find(id);
  if (it == idToToken_.end()) return std::nullopt;
  return it->second;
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
