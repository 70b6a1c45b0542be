// Qwen3Tokenizer: the byte-level BPE tokenizer of the Qwen3 text decoder, loaded from
// the vocab.json, merges.txt and tokenizer_config.json of a model directory.
//
// Text is cut into pieces before every space, LF and TAB; each piece's UTF-8 bytes
// are shown as vocabulary characters (byte_mapping.h), merged pairwise by rank
// (bpe_merge.h) and looked up in the vocabulary. Special tokens written in the text
// get no special treatment; callers append their ids directly.
//
// Thread-safety: no lock. Load first, then share: concurrent const calls are safe,
// load() must not run while anything else uses the tokenizer. The tables live in
// arenas owned by the tokenizer, which is therefore neither copied nor moved; share
// it through a pointer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "audio_common/bpe_merge.h"
#include "audio_common/bulk_arena.h"
#include "audio_common/model_interfaces.h"
#include "audio_common/special_tokens.h"

namespace audio_common {

class Qwen3Tokenizer : public TokenizerProtocol {
 public:
  // An empty tokenizer: no tokens, no merges.
  Qwen3Tokenizer() = default;
  Qwen3Tokenizer(const Qwen3Tokenizer&) = delete;
  Qwen3Tokenizer& operator=(const Qwen3Tokenizer&) = delete;

  // Adds the vocabulary at `vocabPath`, then the "added_tokens_decoder" entries of the
  // tokenizer_config.json beside it (they overwrite vocabulary entries), and the merges
  // of merges.txt when present beside it; then writes "Loaded tokenizer with N tokens, M
  // merges" to standard error, after a "warning: " line for each thing passed over: a
  // missing or empty merges.txt (text is then encoded one token per character), a config
  // without an "added_tokens_decoder" object of objects, or malformed entries in it (how
  // many, and their keys). Entries already loaded are kept unless overwritten. merges.txt
  // is read on a second thread while the vocabulary is parsed.
  // Throws input_files::NotRegularFileError at once when a file is a FIFO, device or
  // directory; std::system_error when a file cannot be read; JsonError when a JSON file
  // does not parse; TokenizerError when the vocabulary is not an object of integers, is
  // empty, has an id outside 0..kMaxTokenId or gives one id to two tokens; Error when
  // tokenizer_config.json is missing, merges.txt is not UTF-8 or a file is implausibly
  // large. Nothing is stored then, except that a failure of merges.txt is thrown after
  // the vocabulary and added tokens are stored.
  void load(const std::filesystem::path& vocabPath);

  // The token ids of UTF-8 `text`; text without an id is dropped. Without merges every
  // user-perceived character is looked up as it is. Bytes that are not UTF-8 are
  // encoded like any other bytes. REQUIRES: text.size() < 2^30.
  std::vector<int64_t> encode(std::string_view text) const override;

  // The text of `tokens`. Unknown ids and "<|...|>" tokens add nothing; other "<...>"
  // tokens without "|" are copied verbatim; invalid UTF-8 becomes U+FFFD; leading and
  // trailing tabs and space separators (not newlines) are trimmed.
  std::string decode(std::span<const int64_t> tokens) const override;

  std::optional<int64_t> getTokenId(std::string_view token) const;
  std::optional<std::string> getToken(int64_t id) const;

  // Writes "Token ID mappings:" and the ids of 19 prompt-related texts, one per line,
  // to `out` (standard output by default).
  void debugTokenMappings(std::ostream& out = std::cout) const;

  // Fixed defaults; loading does not change them. The end-of-sequence id is the end of
  // text, which ends a document; generation ends at kEndOfTurnToken instead.
  int64_t eosTokenId = kEndOfTextToken;
  int64_t padTokenId = kEndOfTextToken;
  int64_t bosTokenId = kTurnStartToken;

 private:
  // Stores `id` <-> `token` in both maps, overwriting either side.
  void store(int64_t id, std::string_view token);

  BulkArena tokenArena_;   // token texts and the nodes of the two token maps
  BulkArena mergesArena_;  // merge keys and the nodes of the rank map
  ArenaMap<int64_t, std::string_view> idToToken_{ArenaAllocator<char>(&tokenArena_)};
  ArenaMap<std::string_view, int64_t, StringHash, std::equal_to<>> tokenToId_{ArenaAllocator<char>(&tokenArena_)};
  size_t mergeCount_ = 0;  // merge lines stored, a repeated pair counted each time
  MergeRanks bpeMergeRanks_{ArenaAllocator<char>(&mergesArena_)};
};

}  // namespace audio_common
