/*
 * Tests decode_text and decode, which build a described record from JSON given either as an object
 * or as a positional array. Options choose whether errors carry line and column, which of several
 * faults is reported first, and which array lengths are accepted. One test pins the exact error
 * text for each fault under each option. The other checks that both forms, under every option that
 * accepts them, give the same record.
 */
#include "support/record.h"

#include <gtest/gtest.h>

namespace {

using support::record::ArrayForm;
using support::record::decode;
using support::record::decode_text;
using support::record::Options;
using support::record::Order;
using support::record::Positions;

// One field of each presence, one labelled, one read through the RFC 3339 reader.
struct Sample {
  std::string name;
  // Optional: absent or null leaves it empty, and a value above 65535 is an invalid value.
  std::optional<std::uint16_t> port;
  // Defaulted: may be absent, but a null is refused.
  bool on = false;
  // Labelled: its errors are prefixed with "at: ".
  std::optional<support::time::SystemTime> at;
  std::vector<std::string> tags;

  // Defaulted equality lets a test compare a decoded record with an expected one as a whole.
  bool operator==(const Sample&) const = default;

  // The order of the fields here is the order of positions in the array form, and the order
  // Order::declared checks them in; five fields give the "with 5 elements" in the length errors.
  static constexpr auto describe() {
    using support::record::field;
    return support::record::record(
        "Sample", field("name", &Sample::name), field("port", &Sample::port),
        field("on", &Sample::on).defaulted(), field("at", &Sample::at).labelled(),
        field("tags", &Sample::tags).defaulted());
  }
};

constexpr Options placed{.positions = Positions::line_column};
constexpr Options declared{.order = Order::declared};
constexpr Options missing_first{.order = Order::missing_first};
constexpr Options exact{.arrays = ArrayForm::exact_length};
constexpr Options exact_or_not{.arrays = ArrayForm::exact_or_not_a_record};
constexpr Options objects_only{.arrays = ArrayForm::refused};

TEST(RecordDecodeText, MessagesUnderEachOption) {
  struct Case {
    const char* text;
    Options options;
    const char* message;
  };
  const Case cases[] = {
      // A key given twice: where the second stands, after the faults written before it...
      {R"({"name": "a", "name": "b"})", placed, "duplicate field `name` at line 1 column 20"},
      {R"({"port": "x", "zz": 1, "zz": 2})", placed,
       "invalid type: string \"x\", expected u16 at line 1 column 12"},
      {R"({"zz": 1, "zz": 2, "port": "x"})", {}, "duplicate field `zz`"},
      // ...and before any value when the fields are checked in declared order.
      {R"({"port": "x", "zz": 1, "zz": 2})", declared, "duplicate field `zz`"},
      // Values are placed where they end; arrays and objects where they open.
      {"{\"name\": \"a\",\n \"port\": 70000}", placed,
       "invalid value: integer `70000`, expected u16 at line 2 column 14"},
      {R"({"name": "a", "tags": [1]})", placed,
       "invalid type: integer `1`, expected a string at line 1 column 22"},
      {R"(["a", null, 3])", placed,
       "invalid type: integer `3`, expected a boolean at line 1 column 13"},
      {R"(["a", null, true, null, [], 6])", placed,
       "invalid length 6, expected fewer elements in array at line 1 column 29"},
      {R"("text" )", placed,
       "invalid type: string \"text\", expected struct Sample at line 1 column 6"},
      {R"({"port": 1})", placed, "missing field `name` at line 1 column 11"},
      // Without positions the same faults are the bare messages.
      {R"({"name": "a", "name": "b"})", {}, "duplicate field `name`"},
      {R"("text")", {}, "invalid type: string \"text\", expected struct Sample"},
      // Which of two faults is reported.
      {R"({"port": "x"})", {}, "invalid type: string \"x\", expected u16"},
      {R"({"tags": 5})", declared, "missing field `name`"},
      {R"({"name": 5})", missing_first, "invalid type: integer `5`, expected a string"},
      {R"({"at": 5, "port": -1})", {}, "at: invalid type: integer `5`, expected a date-time"},
      {R"({"at": 5, "port": -1})", declared, "missing field `name`"},
      {R"({"name": "a", "at": 5, "port": -1})", declared,
       "invalid value: integer `-1`, expected u16"},
      // The array forms.
      {R"([])", {}, "invalid length 0, expected struct Sample with 5 elements"},
      {R"(["a"])", exact, "invalid length 1, expected struct Sample with 5 elements"},
      {R"(["a"])", exact_or_not, "invalid type: sequence, expected struct Sample"},
      {R"(["a", null, true, null, []])", objects_only,
       "invalid type: sequence, expected struct Sample"},
      // Presence: a defaulted field may be absent but not null; the date-time reader.
      {R"({"name": "a", "on": null})", {}, "invalid type: null, expected a boolean"},
      {R"({"name": "a", "at": "2025-02-30T00:00:00Z"})", {}, "at: not an RFC 3339 date-time"},
      // A syntax error is the parser's.
      {R"({"name": )", placed,
       "parse error at line 1, column 10: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
  };
  // Every case here must fail, and the whole message is compared, prefixes and positions included.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decode_text<Sample>(c.text, c.options);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.message);
  }
}

TEST(RecordDecodeText, ReadsEachFormToTheSameRecord) {
  // 86400 seconds is midnight of 1970-01-02 UTC. The object form writes the same instant as 01:00
  // at +01:00, so the offset must be applied.
  const Sample expected{.name = "a",
                        .port = 8188,
                        .on = true,
                        .at = support::time::SystemTime(std::chrono::seconds(86400)),
                        .tags = {"x", "y"}};
  // The object form lists its keys out of order and adds an unknown key holding a nested object,
  // which must be ignored. The array form has all five positions.
  const char* forms[] = {
      R"({"tags": ["x", "y"], "at": "1970-01-02T01:00:00+01:00", "on": true, "port": 8188,
          "name": "a", "unknown": {"name": 1}})",
      R"(["a", 8188, true, "1970-01-02T00:00:00Z", ["x", "y"]])",
  };
  for (const char* text : forms) {
    SCOPED_TRACE(text);
    // objects_only and exact_or_not are left out: objects_only refuses a sequence.
    for (const Options& options : {Options{}, placed, declared, missing_first, exact}) {
      auto decoded = decode_text<Sample>(text, options);
      ASSERT_TRUE(decoded.has_value()) << decoded.error();
      EXPECT_EQ(*decoded, expected);
      // Decoding an already parsed JSON value must give the same record as decoding the text.
      auto parsed = decode<Sample>(nlohmann::json::parse(text), options);
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(*parsed, expected);
    }
  }
  // Absent and null leave an optional empty; absent leaves a defaulted field its default.
  auto minimal = decode_text<Sample>(R"({"name": "a", "port": null})");
  ASSERT_TRUE(minimal.has_value());
  // Sample{.name = "a"} leaves port and at empty, on false, and tags empty, which is what absent
  // and null must give.
  EXPECT_EQ(*minimal, Sample{.name = "a"});
}

}  // namespace
