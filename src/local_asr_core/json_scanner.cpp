/*
 * Checks that a text is one complete JSON value and keeps only the top-level members the caller
 * asked for, without building a tree. `record` sends an object to `topObject` and anything else to
 * `value`; nested containers recurse between `value` and `container`. All methods share `pos_`,
 * and each leaves it just past what it consumed. A null `keep` means validate without storing, so
 * unwanted parts get the same syntax checks. Errors leave as exceptions, so no partial record is
 * returned.
 */
#include "local_asr_core/json_scanner.h"

#include <array>

#include "unicode_text/utf8.h"

namespace local_asr_core {
namespace {

// `typeName` indexes this by the enum's numeric value, so the order must match JSONType.
constexpr std::array<std::string_view, 6> typeNames = {"null",   "boolean", "number",
                                                       "string", "array",   "object"};

// U+00E9 becomes C3 A9: the top bits go into the lead byte and six bits into each following byte.
// `unicodeEscape` passes neither surrogates nor values above U+10FFFF.
void appendUTF8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One pass over the text; `pos_` only moves forward, so the work is linear.
class Scanner {
 public:
  Scanner(std::string_view text, int maxDepth) : text_(text), maxDepth_(maxDepth) {}

  // `wanted` has one slot per wanted key, in the same order; slots stay empty for absent keys and
  // whenever the value is not an object.
  ScannedRecord record(std::span<const std::string_view> wantedKeys) {
    ScannedRecord result{JSONType::null, std::vector<std::optional<JSONValue>>(wantedKeys.size())};
    skipSpace();
    if (peek() == '{') {
      result.type = JSONType::object;
      topObject(wantedKeys, result.wanted);
    } else {
      result.type = value(1, nullptr);
    }
    skipSpace();
    if (pos_ != text_.size()) fail("unexpected text after the value");
    return result;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw JSONSyntaxError(what + " at byte " + std::to_string(pos_));
  }

  // The end of the text reads as a NUL, which matches no JSON token, so callers can test a
  // character without a bounds check. Where the difference matters, they compare `pos_` with the
  // size.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  void expect(char c) {
    if (pos_ >= text_.size()) fail(std::string("unexpected end of text, expected '") + c + "'");
    if (text_[pos_] != c) fail(std::string("expected '") + c + "'");
    ++pos_;
  }

  void skipSpace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // Bounds the recursion, so hostile nesting cannot exhaust the stack. Only containers count: with
  // a limit of 2, {"a":[1]} passes and {"a":[[1]]} throws.
  void enter(int depth) const {
    if (depth > maxDepth_) {
      throw JSONDepthError("the line nests JSON values deeper than " + std::to_string(maxDepth_) +
                           " levels");
    }
  }

  // The record's own object: members with a wanted key are kept (the last one wins).
  void topObject(std::span<const std::string_view> wantedKeys,
                 std::vector<std::optional<JSONValue>>& wanted) {
    enter(1);
    ++pos_;  // '{'
    skipSpace();
    if (peek() == '}') {
      ++pos_;
      return;
    }
    std::string key;
    for (;;) {
      skipSpace();
      if (peek() != '"') fail("expected a string as object key");
      // `string` appends, so the previous key must go first.
      key.clear();
      string(&key);
      skipSpace();
      expect(':');
      skipSpace();
      size_t slot = 0;
      while (slot < wantedKeys.size() && wantedKeys[slot] != key) ++slot;
      if (slot < wantedKeys.size()) {
        // A fresh value for each occurrence keeps nothing of an earlier duplicate: {"a":"x","a":1}
        // ends as the number "1". Booleans, nulls and containers leave the text empty.
        JSONValue kept{JSONType::null, {}};
        kept.type = value(2, &kept.text);
        wanted[slot] = std::move(kept);
      } else {
        value(2, nullptr);
      }
      if (!members('}')) return;
    }
  }

  // After a member or element: true when another follows, false at `close`.
  bool members(char close) {
    // A comma promises another member, so a trailing one fails in the caller, which finds the
    // closing bracket where a key or value must start.
    skipSpace();
    if (peek() == ',') {
      ++pos_;
      return true;
    }
    expect(close);
    return false;
  }

  // Reads one value at nesting level `depth` (of its containers, were it one). When
  // `keep` is given, a string's decoded text or a number's text is stored there.
  JSONType value(int depth, std::string* keep) {
    skipSpace();
    switch (peek()) {
      case '{':
        container(depth, '}', true);
        return JSONType::object;
      case '[':
        container(depth, ']', false);
        return JSONType::array;
      case '"':
        string(keep);
        return JSONType::string;
      case 't':
        literal("true");
        return JSONType::boolean;
      case 'f':
        literal("false");
        return JSONType::boolean;
      case 'n':
        literal("null");
        return JSONType::null;
      // Any other character lands here too, and `number` rejects it with a message about the
      // character or the end of the text.
      default:
        number(keep);
        return JSONType::number;
    }
  }

  void container(int depth, char close, bool isObject) {
    enter(depth);
    ++pos_;  // '{' or '['
    skipSpace();
    if (peek() == close) {
      ++pos_;
      return;
    }
    // The container is known not to be empty, so at least one member must follow.
    do {
      if (isObject) {
        skipSpace();
        if (peek() != '"') fail("expected a string as object key");
        string(nullptr);
        skipSpace();
        expect(':');
      }
      value(depth + 1, nullptr);
    } while (members(close));
  }

  void literal(std::string_view word) {
    // substr stops at the end of the text, so a cut-off "tru" simply compares unequal. In "truex"
    // the word matches and the "x" is refused by whoever reads next.
    if (text_.substr(pos_, word.size()) != word) fail("invalid literal");
    pos_ += word.size();
  }

  void digits() {
    if (!isDigit(peek())) fail("expected a digit");
    while (isDigit(peek())) ++pos_;
  }

  void number(std::string* keep) {
    const size_t start = pos_;
    if (peek() == '-') ++pos_;
    // A leading zero stands alone: in "01" the number ends after the 0, and the 1 then fails as
    // unexpected text.
    if (peek() == '0') {
      ++pos_;
    } else if (isDigit(peek())) {
      digits();
    } else {
      fail(pos_ < text_.size() ? "unexpected character" : "unexpected end of text");
    }
    if (peek() == '.') {
      ++pos_;
      digits();
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      digits();
    }
    // The digits are kept exactly as written, such as "-1.50e3", with no conversion that could
    // round or overflow.
    if (keep) keep->assign(text_.substr(start, pos_ - start));
  }

  uint32_t hex4() {
    // `pos_` never exceeds the size, so the subtraction cannot wrap.
    if (text_.size() - pos_ < 4) fail("incomplete \\u escape");
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      value <<= 4;
      if (isDigit(c))
        value |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        value |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        value |= static_cast<uint32_t>(c - 'A' + 10);
      else
        fail("invalid \\u escape");
    }
    return value;
  }

  // The code point of a \u escape (the "\u" already read), joining a surrogate pair.
  uint32_t unicodeEscape() {
    const uint32_t first = hex4();
    if (first >= 0xDC00 && first <= 0xDFFF) fail("lone low surrogate in a \\u escape");
    if (first < 0xD800 || first > 0xDBFF) return first;
    if (text_.substr(pos_, 2) != "\\u") fail("high surrogate without a low one in a \\u escape");
    pos_ += 2;
    const uint32_t second = hex4();
    if (second < 0xDC00 || second > 0xDFFF)
      fail("high surrogate without a low one in a \\u escape");
    // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
    return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
  }

  void escape(std::string* keep) {
    ++pos_;  // '\\'
    if (pos_ >= text_.size()) fail("unexpected end of text in an escape");
    const char c = text_[pos_++];
    char plain;
    switch (c) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        const uint32_t code = unicodeEscape();
        if (keep) appendUTF8(*keep, code);
        return;
      }
      default:
        // Steps back so that the reported byte is the bad character itself.
        --pos_;
        fail("invalid escape");
    }
    if (keep) *keep += plain;
  }

  void string(std::string* keep) {
    ++pos_;  // '"'
    for (;;) {
      // Plain characters are gathered as a run and appended in one piece; only escapes are handled
      // singly.
      const size_t runStart = pos_;
      while (pos_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++pos_;
          continue;
        }
        // Works on a copy so that, on failure, `pos_` still marks where the bad sequence starts.
        size_t next = pos_;
        if (unicode_text::nextCodePoint(text_, next) < 0) fail("invalid UTF-8 in a string");
        pos_ = next;
      }
      if (keep) keep->append(text_.substr(runStart, pos_ - runStart));
      if (pos_ >= text_.size()) fail("unexpected end of text in a string");
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return;
      }
      // The run stops only at a quote, a backslash, a control character or the end, so a control
      // character is all that is left here.
      if (c != '\\') fail("control character in a string");
      escape(keep);
    }
  }

  std::string_view text_;
  int maxDepth_;
  size_t pos_ = 0;
};

}  // namespace

std::string_view typeName(JSONType type) { return typeNames.at(static_cast<size_t>(type)); }

ScannedRecord scanRecord(std::string_view text, std::span<const std::string_view> wantedKeys,
                         int maxDepth) {
  // A new Scanner per call, since its position is never rewound; the values kept are copies and do
  // not refer to `text`.
  return Scanner(text, maxDepth).record(wantedKeys);
}

}  // namespace local_asr_core
