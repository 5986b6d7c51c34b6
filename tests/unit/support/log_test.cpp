/*
 * Tests how Filter::parse reads a comma-separated list of directives (a bare level, a bare target,
 * or target=level) and answers whether a level is on for a target, and how render lays out one log
 * line as plain text, as JSON, or with colour. Each test walks a table of cases or a few fixed
 * calls and compares the exact result.
 */
#include "support/log.h"

#include <gtest/gtest.h>

namespace support::log {
namespace {

// Text that does not parse gives no filter at all, so the enabled column is only checked for the
// cases that parse.
TEST(LogFilter, ParsesDirectivesAndFallsBackOnNonsense) {
  struct Case {
    const char* text;
    bool parses;
    Level level;
    const char* target;
    bool expected;
  };
  // A target directive covers its own name and names below it after "::", so "nimo_bridge::auth"
  // covers "nimo_bridge::auth::keys" but not "nimo_bridge::authx". The more specific directive
  // wins: with "nimo_bridge=error,nimo_bridge::config=info", info is on for config but warn is off
  // for cmd. Level names are read without case, "off" turns off even error, and an unknown level
  // ("shout") makes the whole text fail.
  const Case cases[] = {
      {"info", true, Level::info, "nimo_bridge", true},
      {"info", true, Level::debug, "nimo_bridge", false},
      {"WARN", true, Level::info, "nimo_bridge", false},
      {"warn,nimo_bridge::auth=debug", true, Level::debug, "nimo_bridge::auth", true},
      {"warn,nimo_bridge::auth=debug", true, Level::debug, "nimo_bridge::auth::keys", true},
      {"warn,nimo_bridge::auth=debug", true, Level::debug, "nimo_bridge::authx", false},
      {"warn,nimo_bridge::auth=debug", true, Level::info, "nimo_bridge", false},
      {"nimo_bridge=error,nimo_bridge::config=info", true, Level::info, "nimo_bridge::config",
       true},
      {"nimo_bridge=error,nimo_bridge::config=info", true, Level::warn, "nimo_bridge::cmd", false},
      {"off", true, Level::error, "nimo_bridge", false},
      {"", false, Level::info, "", false},
      {"lo ud", false, Level::info, "", false},
      {"loud", true, Level::trace, "loud::x", true},
      {"nimo_bridge=shout", false, Level::info, "", false},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.text);
    ASSERT_EQ(filter.has_value(), c.parses) << c.text;
    if (filter) {
      EXPECT_EQ(filter->enabled(c.level, c.target), c.expected) << c.text << " " << c.target;
    }
  }
}

TEST(LogRender, PlainAndJsonLayouts) {
  // The plain layout is the timestamp, then the level, then "target: message".
  EXPECT_EQ(render(Format::plain, false, "2025-01-31T09:05:07.123456Z", Level::info, "nimo_bridge",
                   "listening"),
            "2025-01-31T09:05:07.123456Z  INFO nimo_bridge: listening");
  // A value carried in a message cannot start a line of its own.
  EXPECT_EQ(render(Format::plain, false, "T", Level::warn, "t", "a\nb\x1b"),
            "T  WARN t: a\\nb\\x1b");
  // In the JSON layout the message sits under "fields", with its quotes and newline escaped by
  // JSON rules.
  EXPECT_EQ(
      render(Format::json, false, "T", Level::error, "nimo_bridge::config", "bad \"x\"\n"),
      R"({"timestamp":"T","level":"ERROR","fields":{"message":"bad \"x\"\n"},"target":"nimo_bridge::config"})");
  // With colour on, an error line carries the ANSI red escape.
  auto colored = render(Format::plain, true, "T", Level::error, "t", "m");
  EXPECT_NE(colored.find("\x1b[31m"), std::string::npos);
}

}  // namespace
}  // namespace support::log
