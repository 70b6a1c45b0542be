#include "word_slots/word_segmenters.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "word_slots/text_segments.h"

namespace word_slots {
namespace {

std::string_view slice(std::string_view text, TextRange range) {
  return text.substr(range.begin, range.end - range.begin);
}

// Adds the words of one piece, the characters `piece` of `text`, to `pairs`.
void addPiece(std::string_view text, std::span<const TextRange> piece,
              std::vector<WordPair>& pairs) {
  const size_t firstOfPiece = pairs.size();
  const std::string_view whole =
      text.substr(piece.front().begin, piece.back().end - piece.front().begin);
  if (!containsIdeograph(whole)) {
    std::string cleaned = cleanedText(whole);
    if (!cleaned.empty()) pairs.push_back({std::string(whole), std::move(cleaned)});
  } else {
    // The text not yet given to a word is [pending, at).
    size_t pending = piece.front().begin;
    // Makes the pending text a word when it has word characters, or else punctuation of
    // the piece's previous word; before the piece's first word it stays pending.
    const auto settle = [&](size_t at) {
      if (pending == at) return;
      const std::string_view rest = text.substr(pending, at - pending);
      std::string cleaned = cleanedText(rest);
      if (!cleaned.empty())
        pairs.push_back({std::string(rest), std::move(cleaned)});
      else if (pairs.size() > firstOfPiece)
        pairs.back().surface += rest;
      else
        return;
      pending = at;
    };
    // Ideographs go by character, so that marks written on one (variation selectors)
    // stay with it instead of making a word of their own.
    for (const TextRange& character : piece) {
      if (!containsIdeograph(slice(text, character))) continue;
      settle(character.begin);
      pairs.push_back({std::string(text.substr(pending, character.end - pending)),
                       cleanedText(slice(text, character))});
      pending = character.end;
    }
    settle(piece.back().end);  // the piece has a word by now, so nothing stays pending
  }
  if (pairs.size() == firstOfPiece && !pairs.empty()) pairs.back().surface += whole;
}

}  // namespace

std::vector<WordPair> segmentWithWordTokenizer(std::string_view text, std::string_view locale) {
  const std::vector<TextRange> words = wordRanges(text, locale);
  const std::vector<TextRange> characters = characterRanges(text);
  std::vector<WordPair> pairs;
  auto character = characters.begin();
  for (size_t i = 0; i < words.size(); ++i) {
    std::string cleaned = cleanedText(slice(text, words[i]));
    if (cleaned.empty()) continue;
    const size_t limit = i + 1 < words.size() ? words[i + 1].begin : text.size();
    size_t end = words[i].end;
    character =
        std::find_if(character, characters.end(), [end](TextRange c) { return c.begin >= end; });
    for (; character != characters.end() && character->end <= limit; ++character) {
      const std::string_view following = slice(text, *character);
      if (isWhitespaceCharacter(following) || isWordCharacter(following)) break;
      end = character->end;
    }
    pairs.push_back(
        {std::string(text.substr(words[i].begin, end - words[i].begin)), std::move(cleaned)});
  }
  return pairs;
}

std::vector<WordPair> segmentAtWhitespace(std::string_view text) {
  const std::vector<TextRange> characters = characterRanges(text);
  const auto isSpace = [text](TextRange c) { return isWhitespaceCharacter(slice(text, c)); };
  std::vector<WordPair> pairs;
  for (auto begin = std::find_if_not(characters.begin(), characters.end(), isSpace);
       begin != characters.end();) {
    const auto end = std::find_if(begin, characters.end(), isSpace);
    addPiece(text, std::span<const TextRange>(begin, end), pairs);
    begin = std::find_if_not(end, characters.end(), isSpace);
  }
  return pairs;
}

}  // namespace word_slots
