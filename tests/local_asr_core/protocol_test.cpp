/*
 * Checks the line protocol: commands and events as JSON objects, one to a line, with decoding and
 * encoding tested apart and then against each other. Most tests walk a table of cases and name the
 * failing one in the message. Decoding must yield the expected record or throw a DecodeError whose
 * reason contains a given text; encoding is compared byte for byte, so the order of keys and the
 * choice of escapes count too. The last test encodes records and decodes them again, which ties
 * both halves together.
 */
#include "local_asr_core/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace local_asr_core::LocalASRProtocol {
namespace {

using ::testing::HasSubstr;
using Kind = Command::Kind;
using EventKind = Event::Kind;

// Each kind must survive the way to its wire name and back. Commands and events have separate sets
// of names: "pong" is an event only and "begin" a command only, so each lookup gives nothing for
// the other's name.
TEST(ProtocolKinds, RawValuesRoundTripAndAreCaseSensitive) {
  for (Kind kind : {Kind::begin, Kind::audio, Kind::finish, Kind::cancel, Kind::ping}) {
    EXPECT_EQ(commandKind(rawValue(kind)), kind) << rawValue(kind);
  }
  for (EventKind kind : {EventKind::ready, EventKind::partial, EventKind::final, EventKind::error, EventKind::fatal,
                         EventKind::pong}) {
    EXPECT_EQ(eventKind(rawValue(kind)), kind) << rawValue(kind);
  }
  EXPECT_EQ(rawValue(Kind::begin), "begin");
  EXPECT_EQ(rawValue(EventKind::partial), "partial");
  for (const char* raw : {"Begin", "PING", "start", "", " ping", "pong"}) {
    EXPECT_EQ(commandKind(raw), std::nullopt) << raw;
  }
  EXPECT_EQ(eventKind("begin"), std::nullopt);
  EXPECT_EQ(eventKind("Final"), std::nullopt);
}

struct GoodCommandLine {
  std::string line;
  Command expected;
};

TEST(DecodeCommand, AcceptsValidLines) {
  const std::vector<GoodCommandLine> cases = {
      {R"({"t":"ping"})", Command(Kind::ping)},
      {R"({"t":"ping","sid":null,"extra":[1,{"a":null}]})", Command(Kind::ping)},
      {R"({"t":"begin","sid":"s1","context":"Ada, Tolvan","latin":"English"})",
       Command(Kind::begin, "s1", "Ada, Tolvan", "English")},
      {R"({"pcm":"AAAAEA==","sid":"s1","t":"audio"})", Command(Kind::audio, "s1", std::nullopt, std::nullopt, "AAAAEA==")},
      {R"({"t":"finish","sid":""})", Command(Kind::finish, "")},
      {R"({"t":"cancel","sid":"a\/b \u00e9\n"})", Command(Kind::cancel, "a/b \xc3\xa9\n")},
      {R"( { "t" : "begin" , "context" : null , "latin" : null } )", Command(Kind::begin)},
      // Keys of the other record are unknown here and ignored, whatever their type.
      {R"({"t":"ping","fixed":"x","version":1,"text":7})", Command(Kind::ping)},
      // Numbers beyond the double range are valid JSON; under unknown keys they are skipped.
      {R"({"t":"ping","x":1e400,"y":[-1E+99999,123456789012345678901234567890]})", Command(Kind::ping)},
      // Keys are compared after decoding their escapes; of repeated keys the last counts.
      {R"({"\u0074":"cancel","sid":"a","sid":"\ud83d\ude00"})", Command(Kind::cancel, "\xf0\x9f\x98\x80")},
      {R"({"t":"ping","x":{"\"\\\/\b\f\n\r\t":[true,false,null,0,-0.5e-3,{}]}})", Command(Kind::ping)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeCommand(c.line), c.expected) << c.line;
  }
}

struct BadLine {
  std::string line;
  // A text that the error message must contain; the rest of the message is left open.
  std::string reasonPart;
};

TEST(DecodeCommand, RejectsInvalidLinesWithAReason) {
  // Lines with a NUL are put together from pieces, because a std::string made from a plain literal
  // would end at the NUL and the case would test a shorter line. Of the two lines of open
  // brackets, the one with 100000 must fail for its depth although it is also never closed, while
  // the one with 10 stays under the limit and fails as broken JSON.
  const std::vector<BadLine> cases = {
      {R"({"t":"Begin"})", "unknown kind \"Begin\""},
      {R"({"t":"start","sid":"s"})", "unknown kind \"start\""},
      {R"({"sid":"s"})", "has no \"t\" field"},
      {R"({})", "has no \"t\" field"},
      {R"({"t":null})", "\"t\" must be a string, not null"},
      {R"({"t":1})", "\"t\" must be a string, not number"},
      {R"({"t":"audio","sid":7,"pcm":"AAAAEA=="})", "\"sid\" must be a string or null, not number"},
      {R"({"t":"begin","context":["x"]})", "\"context\" must be a string or null, not array"},
      {R"({"t":"begin","latin":true})", "\"latin\" must be a string or null, not boolean"},
      {R"({"t":"audio","pcm":{}})", "\"pcm\" must be a string or null, not object"},
      {R"(["ping"])", "must be one JSON object, not array"},
      {R"("ping")", "must be one JSON object, not string"},
      {"42", "must be one JSON object, not number"},
      {"", "not valid JSON"},
      {"   ", "not valid JSON"},
      {R"({"t":"ping"} {"t":"ping"})", "not valid JSON"},
      {R"({"t":"ping")", "not valid JSON"},
      {R"({'t':'ping'})", "not valid JSON"},
      {std::string(R"({"t":"ping","sid":"a)") + '\0' + R"(b"})", "contains a NUL byte"},
      {std::string(1, '\0') + R"({"t":"ping"})", "contains a NUL byte"},
      {R"({"t":"ping"})" + std::string(1, '\0') + "garbage", "contains a NUL byte"},
      {"{\"t\":\"ping\",\"sid\":\"\xff\"}", "not valid JSON"},
      {std::string(100000, '['), "deeper than 64 levels"},
      {std::string(10, '['), "not valid JSON"},
      {R"({"t":"ping","sid":"\ud800"})", "not valid JSON"},   // lone high surrogate
      {R"({"t":"ping","sid":"\udc00x"})", "not valid JSON"},  // lone low surrogate
      {R"({"t":"ping","sid":"\x"})", "not valid JSON"},       // unknown escape
      {R"({"t":"ping","sid":"\u12"})", "not valid JSON"},     // short \u escape
      {"{\"t\":\"ping\",\"sid\":\"a\tb\"}", "not valid JSON"},  // raw control character
      {R"({"t":"ping","x":01})", "not valid JSON"},
      {R"({"t":"ping","x":-})", "not valid JSON"},
      {R"({"t":"ping","x":1.})", "not valid JSON"},
      {R"({"t":"ping","x":1e})", "not valid JSON"},
      {R"({"t":"ping","x":[1,]})", "not valid JSON"},
      {R"({"t":"ping",})", "not valid JSON"},
      {R"({"t" "ping"})", "not valid JSON"},
      {R"({"t":"ping","x":tru})", "not valid JSON"},
      {R"({"t":"ping","x":{1:2}})", "not valid JSON"},
  };
  for (const auto& c : cases) {
    try {
      decodeCommand(c.line);
      // Records the failure and goes on with the next case. The line is cut to 80 bytes since one
      // case is 100000 bytes long.
      ADD_FAILURE() << "accepted: " << c.line.substr(0, 80);
    } catch (const DecodeError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.reasonPart)) << c.line.substr(0, 80);
    }
  }
}

// A ping whose unknown key holds `depth` arrays inside each other. The record itself is one more
// level, so nested(63) reaches 64.
std::string nested(int depth) {
  return R"({"t":"ping","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST(DecodeCommand, LimitsNestingDepthOfUnknownValues) {
  EXPECT_EQ(decodeCommand(nested(63)), Command(Kind::ping));  // 64 levels with the record
  // 64 is the first depth over the limit, 65 levels with the record. The large depths must end in
  // the same error, so nesting cannot be allowed to use up the stack before the limit is noticed.
  for (int depth : {64, 1000, 100000}) {
    try {
      decodeCommand(nested(depth));
      ADD_FAILURE() << "accepted depth " << depth;
    } catch (const DecodeError& error) {
      EXPECT_THAT(error.what(), HasSubstr("deeper than 64 levels")) << depth;
    }
  }
}

TEST(DecodeCommand, ParseErrorReasonIsShortEvenForHugeBrokenLines) {
  // The line is over 1 MiB long, so a reason under 400 bytes cannot quote it whole.
  const std::string line = R"({"t":"audio","pcm":")" + std::string(1 << 20, 'A');  // string never closed
  try {
    decodeCommand(line);
    FAIL();
  } catch (const DecodeError& error) {
    EXPECT_LT(std::string(error.what()).size(), 400u);
  }
}

// Follows a large payload through both steps: decodeCommand keeps the base64 text at its full
// length, and decodePCM turns 10,000,000 characters into 7,500,000 bytes, which make 3,750,000
// samples of two bytes each.
TEST(DecodeCommand, TenMegabyteAudioLineDecodes) {
  const std::string pcm(10'000'000, 'A');  // multiple of 4: 7.5 MB of zero bytes
  const Command command = decodeCommand(R"({"t":"audio","sid":"s","pcm":")" + pcm + "\"}");
  ASSERT_TRUE(command.pcm.has_value());
  EXPECT_EQ(command.pcm->size(), pcm.size());
  const std::vector<float> samples = decodePCM(*command.pcm);
  EXPECT_EQ(samples.size(), 3'750'000u);
  EXPECT_EQ(samples.back(), 0.0f);
}

struct IntegerCase {
  std::string value;
  std::optional<int64_t> expected;  // nothing: the line is rejected
};

TEST(DecodeEvent, IntegerFieldsMustBeIntegralAndFitSigned64Bits) {
  // What counts is the value, not the spelling: 3.0 and 3e2 are integers, 3.5 is not. Plain digits
  // may use the full signed 64-bit range, and one step beyond either end is rejected rather than
  // wrapped or clamped. With a decimal point the range is smaller: 9007199254740992.0, which is
  // 2^53, passes, while 9007199254740994.0 is rejected although it is a whole number that would
  // fit.
  const std::vector<IntegerCase> cases = {
      {"12", 12},
      {"-3", -3},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"3.0", 3},
      {"3e2", 300},
      {"-0.0", 0},
      {"9007199254740992.0", 9007199254740992},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"9007199254740994.0", std::nullopt},
      {"3.5", std::nullopt},
      {"1e400", std::nullopt},
      {"\"3\"", std::nullopt},
      {"true", std::nullopt},
      {"[3]", std::nullopt},
  };
  for (const auto& c : cases) {
    // The value goes into the line unquoted, so the case "\"3\"" arrives as a JSON string and not
    // as a number.
    const std::string line = R"({"t":"partial","fixed":)" + c.value + "}";
    if (c.expected) {
      EXPECT_EQ(decodeEvent(line).fixed, c.expected) << c.value;
    } else {
      EXPECT_THROW(decodeEvent(line), DecodeError) << c.value;
    }
  }
  // Null in an integer field means absent, as it does for strings.
  EXPECT_EQ(decodeEvent(R"({"t":"partial","fixed":null,"ms":null})"), Event(EventKind::partial));
}

TEST(DecodeEvent, ReadsEveryFieldAndRejectsCommandKinds) {
  // The keys come in another order than the encoder writes them, since decoding must not depend on
  // it.
  EXPECT_EQ(decodeEvent(R"({"audioMs":3840,"ms":412,"language":"English","text":"a\/b","sid":"s","t":"final"})"),
            Event(EventKind::final, "s", "a/b", std::nullopt, "English", 412, 3840));
  EXPECT_EQ(decodeEvent(R"({"t":"error","message":"no such session","sid":"s9"})"),
            Event(EventKind::error, "s9", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                  "no such session"));
  EXPECT_THROW(decodeEvent(R"({"t":"ping"})"), DecodeError);
  // The kind is valid here; the line fails because the version is a string.
  EXPECT_THROW(decodeEvent(R"({"t":"pong","version":"1"})"), DecodeError);
}

struct EncodedEvent {
  Event event;
  std::string json;
};

TEST(EncodeEvent, WritesCompactJSONWithOnlyPresentFields) {
  // Event takes its fields by position: kind, sid, text, fixed, language, ms, audioMs, message,
  // version. These two stand for the ones left out, and their types show whether a string or an
  // integer is skipped.
  const std::optional<std::string> none;
  const std::optional<int64_t> noInt;
  // Absent fields leave no key behind, not even a null, but an empty text is present and is
  // written as "text":"".
  const std::vector<EncodedEvent> cases = {
      {Event(EventKind::ready, none, none, noInt, none, 5230, noInt, none, 1), R"({"t":"ready","ms":5230,"version":1})"},
      {Event(EventKind::partial, "s1", "hello world how", 12), R"({"t":"partial","sid":"s1","text":"hello world how","fixed":12})"},
      {Event(EventKind::partial, none, "", noInt), R"({"t":"partial","text":""})"},
      {Event(EventKind::final, "s1", "Hej.", noInt, "Swedish", 412, 3840),
       R"({"t":"final","sid":"s1","text":"Hej.","language":"Swedish","ms":412,"audioMs":3840})"},
      {Event(EventKind::error, "s9", none, noInt, none, noInt, noInt, "no such session"),
       R"({"t":"error","sid":"s9","message":"no such session"})"},
      {Event(EventKind::fatal, none, none, noInt, none, noInt, noInt, "usage: --model-dir <dir> --model-id <id>"),
       R"({"t":"fatal","message":"usage: --model-dir <dir> --model-id <id>"})"},
      {Event(EventKind::pong, none, none, noInt, none, noInt, noInt, none, version), R"({"t":"pong","version":1})"},
      {Event(EventKind::partial, none, "x", -7), R"({"t":"partial","text":"x","fixed":-7})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeEvent(c.event), c.json);
  }
}

struct EscapeCase {
  std::string text;
  std::string written;
};

TEST(EncodeEvent, EscapesStringsForOneLine) {
  const std::vector<EscapeCase> cases = {
      {"1/2", R"(1\/2)"},
      {"say \"hi\" \\ bye", R"(say \"hi\" \\ bye)"},
      {"a\nb\rc\td\be\ff", R"(a\nb\rc\td\be\ff)"},
      {std::string("\x00\x01\x1f", 3), R"(\u0000\u0001\u001f)"},
      {"\x7f", "\x7f"},
      {"\xc3\xa9 \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x99\x82 \xe2\x80\xa8", "\xc3\xa9 \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x99\x82 \xe2\x80\xa8"},
      {"ok\xff!", "ok\xef\xbf\xbd!"},  // ill-formed UTF-8 becomes U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeEvent(Event(EventKind::partial, std::nullopt, c.text)),
              R"({"t":"partial","text":")" + c.written + "\"}")
        << c.written;
  }
}

TEST(EncodeCommand, WritesCompactJSONWithOnlyPresentFields) {
  // The keys come in the order t, sid, context, latin, whatever is left out between them; the
  // empty sid of the audio command is still written.
  EXPECT_EQ(encodeCommand(Command(Kind::ping)), R"({"t":"ping"})");
  EXPECT_EQ(encodeCommand(Command(Kind::begin, "s/1", "names", "English")),
            R"({"t":"begin","sid":"s\/1","context":"names","latin":"English"})");
  EXPECT_EQ(encodeCommand(Command(Kind::audio, "", std::nullopt, std::nullopt, "AAAAEA==")),
            R"({"t":"audio","sid":"","pcm":"AAAAEA=="})");
}

TEST(Protocol, RecordsRoundTripThroughTheirJSONLines) {
  const std::string tricky =
      "a/\"\\\n\r\t\b\f\x01 \xc3\xa9\xe4\xbd\xa0 \xf0\x9f\x99\x82" + std::string(1, '\0') + "end";
  const std::vector<Command> commands = {
      Command(Kind::begin, tricky, tricky, ""), Command(Kind::audio, "s", std::nullopt, std::nullopt, "AAAA"),
      Command(Kind::finish), Command(Kind::cancel, ""), Command(Kind::ping)};
  for (const Command& command : commands) {
    const std::string line = encodeCommand(command);
    // A raw line break would split the record in two for a reader that takes one line at a time.
    // The check also shows that the encoder adds no line end itself.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(decodeCommand(line), command) << line;
  }
  // The first event fills every field, with both ends of the 64-bit range, so a detour through
  // double would show as a changed number. Zeros and empty strings must come back as present
  // values, not as absent ones.
  const std::vector<Event> events = {
      Event(EventKind::final, tricky, tricky, INT64_MIN, "", INT64_MAX, 0, tricky, version),
      Event(EventKind::ready), Event(EventKind::partial, "s", "", 0), Event(EventKind::pong, std::nullopt,
      std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, version)};
  for (const Event& event : events) {
    const std::string line = encodeEvent(event);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(decodeEvent(line), event) << line;
  }
}

}  // namespace
}  // namespace local_asr_core::LocalASRProtocol
