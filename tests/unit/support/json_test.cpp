/*
 * Tests for the JSON wrapper: its parse refuses nesting deeper than 128 levels at the byte where
 * the 129th level opens, both with and without a callback. Other syntax errors and callback
 * filtering still behave as in the underlying library. The HTTP body readers turn a too-deep body
 * into the same failure as any other bad body. The string writers are checked against the
 * library's own output, or against a fixed expected form.
 */
#include "support/json.h"

#include <gtest/gtest.h>

#include <string>

#include "support/http/body.h"

namespace {

using nlohmann::json;

// Builds `times` copies of `piece` back to back; reserving the full length first avoids regrowing
// the string for the 2 MiB inputs.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Gives exactly `depth` levels with nothing inside, so the 129th "[" sits at column 129 when depth
// is 129.
std::string nested_arrays(std::size_t depth) { return repeat("[", depth) + repeat("]", depth); }
// Each level is a one-key object wrapping the next, with the literal 1 at the bottom, so `depth`
// opening braces mean `depth` levels.
std::string nested_objects(std::size_t depth) {
  return repeat(R"({"a":)", depth) + "1" + repeat("}", depth);
}

// The body readers are given a POST with a JSON content type, so only the body's contents decide
// the outcome.
support::http::Request json_request(std::string body) {
  support::http::Request request{.method = "POST"};
  request.headers.add("Content-Type", "application/json");
  request.body = std::move(body);
  return request;
}

TEST(JsonDepth, DeepestAcceptedNestingAndWhereTheNextLevelIsRefused) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: parses
  };
  // 127 levels inside the outer array reach exactly 128, the deepest level accepted.
  const std::string deep_sibling = repeat("[", 127) + repeat("]", 127);
  // Error columns point at the opener of the 129th level. For the mixed case, one "[" plus 64
  // six-byte pieces gives 1 + 64 × 2 = 129 levels, and the last "[" sits at 1 + 64 × 6 = 385. For
  // the string case, the 12-byte prefix `["[{\"[\n", ` plus 128 "[" puts the 129th level at 12 +
  // 128 = 140.
  const Case cases[] = {
      {"arrays 128", nested_arrays(128), ""},
      {"arrays 129", nested_arrays(129), "recursion limit exceeded at line 1 column 129"},
      {"objects 128", nested_objects(128), ""},
      // Each level is the 5 bytes {"a": so the 129th "{" is byte 641.
      {"objects 129", nested_objects(129), "recursion limit exceeded at line 1 column 641"},
      {"arrays and objects together 128", repeat(R"([{"a":)", 64) + "1" + repeat("}]", 64), ""},
      {"arrays and objects together 129", "[" + repeat(R"({"a":[)", 64) + repeat("]}", 64) + "]",
       "recursion limit exceeded at line 1 column 385"},
      // Closing a level makes room again: two siblings that each reach 128 are fine.
      {"siblings at 128", "[" + deep_sibling + "," + deep_sibling + "]", ""},
      {"one line per level", repeat("[\n", 129) + repeat("]", 129),
       "recursion limit exceeded at line 129 column 1"},
      // Brackets, an escaped quote and a line feed escape inside a string open nothing.
      {"brackets in a string", R"(["[{\"[\n", )" + nested_arrays(127) + "]", ""},
      {"brackets in a string, one more", R"(["[{\"[\n", )" + nested_arrays(128) + "]",
       "recursion limit exceeded at line 1 column 140"},
  };
  // SCOPED_TRACE tags any failure with the case name, since the texts themselves are too long to
  // print usefully.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = support::json::parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << parsed.error().message;
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message, c.error);
    }
  }
}

TEST(JsonDepth, HugeNestingIsRefusedAtTheLimitNotAtItsEnd) {
  // 2 MiB of "[" once built a million nested arrays (about 1.3 GB) before failing at the end
  // of the text; now the parse stops at the 129th.
  const std::string hostile(2 * 1024 * 1024, '[');
  // Without the early stop this would build about a million levels; the expected column 129 shows
  // the parse ends at the limit.
  auto parsed = support::json::parse(hostile);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message, "recursion limit exceeded at line 1 column 129");

  // The readers with a callback (the settings files) stop the same way.
  auto watched =
      support::json::parse(hostile, [](int, json::parse_event_t, json&) { return true; });
  ASSERT_FALSE(watched);
  EXPECT_EQ(watched.error().message, "recursion limit exceeded at line 1 column 129");
}

TEST(JsonDepth, OtherErrorsAndCallbacksAreAsBefore) {
  // An error earlier in the text than the 129th level is the one reported.
  auto broken = support::json::parse("[1 2" + repeat("[", 200));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message,
            "parse error at line 1, column 4: syntax error while parsing array - unexpected number "
            "literal; expected ']'");
  auto trailing = support::json::parse("[] x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message,
            "parse error at line 1, column 4: syntax error while parsing value - invalid literal; "
            "last read: '[] x'; expected end of input");

  // A callback still sees every event and can drop values; a dropped document reads as null.
  auto kept = support::json::parse(
      R"({"keep": 1, "drop": [2]})", [](int depth, json::parse_event_t event, json& value) {
        // Refusing the "drop" key at depth 1 removes both the key and its value from the result.
        return !(depth == 1 && event == json::parse_event_t::key && value == "drop");
      });
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (json{{"keep", 1}}));
  auto dropped = support::json::parse("[1]", [](int, json::parse_event_t event, json&) {
    // Refusing the end of the top-level array throws away the whole document, which then reads as
    // null.
    return event != json::parse_event_t::array_end;
  });
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->is_null());
}

TEST(JsonDepth, BodyReadersTreatTooDeepLikeAnyBadBody) {
  const std::string deep = nested_arrays(129);
  // The strict reader answers 400 and puts the parser's message after a fixed prefix; the lenient
  // reader gives null for the same body.
  auto strict = support::http::read_json_body(json_request(deep));
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().status, 400u);
  EXPECT_EQ(
      std::get<std::string>(strict.error().body),
      "Failed to parse the request body as JSON: recursion limit exceeded at line 1 column 129");
  EXPECT_TRUE(support::http::lenient_json_body(json_request(deep)).is_null());
  EXPECT_EQ(support::http::lenient_json_body(json_request(nested_arrays(128))),
            json::parse(nested_arrays(128)));
}

TEST(JsonAppendString, WritesWhatTheLibraryWrites) {
  std::string every_byte_below_128;
  for (int c = 0; c < 128; ++c) every_byte_below_128 += static_cast<char>(c);
  const std::string cases[] = {"",
                               "plain",
                               "quote \" and backslash \\",
                               "tab\tnew\nline\r\f\b",
                               std::string("nul\0x", 5),
                               "\x7f delete",
                               "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                               every_byte_below_128};
  for (const auto& text : cases) {
    // Wrapping the written string in brackets makes it directly comparable to the library's
    // compact dump of a one-element array.
    std::string written = "[";
    support::json::append_string(written, text);
    written += "]";
    EXPECT_EQ(written, support::json::dump_compact(nlohmann::json::array({text}))) << written;
  }
}

TEST(JsonDebugQuoted, WritesControlCharactersInItsOwnForm) {
  EXPECT_EQ(support::json::debug_quoted(std::string("a\"\\\n\t\0\x01\x7f\xc3\xa9", 10)),
            "\"a\\\"\\\\\\n\\t\\0\\u{1}\\u{7f}\xc3\xa9\"");
}

}  // namespace
