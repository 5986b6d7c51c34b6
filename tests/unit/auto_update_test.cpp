/*
 * Tests the update check at three levels: `parse_version` and `is_newer_version` on plain values,
 * `check_latest_release` end to end against a local HTTP server, and the repeating loop in
 * `run_update_check`. Each server answers every request with one fixed status and body, so a case
 * is a single reply. `check_against` puts the server's base URL into the options and drives the
 * coroutine to completion, so each call yields one request and one Result.
 */
#include "auto_update.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fake_cloud.h"

namespace nimo_bridge {
namespace {

using namespace std::chrono_literals;

// A stand-in for the release interface on 127.0.0.1: every request gets `status` and `body`.
class ReleaseStandIn : public test_support::LocalHttpServer {
 public:
  // The lambda owns copies of `status` and `body`, so every request gets the same answer, however
  // many arrive.
  ReleaseStandIn(unsigned status, std::string body)
      : LocalHttpServer([status, body = std::move(body)](const test_support::SeenRequest&) {
          return test_support::CannedAnswer{.status = status, .body = body};
        }) {}
};

// Only the API base is set. In the cases below, v0.1.0 is not newer and v0.1.1 is, so the defaults
// make 0.1.0 the running version.
support::Result<std::optional<std::string>> check_against(const ReleaseStandIn& stand_in) {
  return test_support::run_awaitable(
      check_latest_release({.releases_api_base = stand_in.base_url()}));
}

TEST(ParseVersion, KeepsTheNumericPartsInOrder) {
  // Parts are split on "." and each is kept only if it parses as an unsigned 32-bit number.
  // "1.x.3" drops "x". "+7" keeps its sign, but "-1", " 2" and "2 " fail. "4294967296" overflows
  // and is dropped. "00012" gives 12. "0-beta" is dropped, so "1.0.0-beta.2" gives {1, 0, 2}.
  const std::pair<const char*, ParsedVersion> cases[] = {
      {"0.1.0", {0, 1, 0}},
      {"1.x.3", {1, 3}},
      {"", {}},
      {"1..2.", {1, 2}},
      {"+7.-1. 2.2 ", {7}},
      {"4294967295.4294967296.00012", {4294967295u, 12}},
      {"+", {}},
      {"1.0.0-beta.2", {1, 0, 2}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_version(text), expected) << text;
}

// The shorter list is padded with zeros, so {0, 1} equals {0, 1, 0}, and {0, 1, 0, 1} wins on its
// extra 1. Parts compare as full unsigned values, so 4294967295 beats 1.
TEST(IsNewerVersion, MissingPartsCountAsZero) {
  EXPECT_FALSE(is_newer_version({}, {}));
  EXPECT_FALSE(is_newer_version({0, 1}, {0, 1, 0}));
  EXPECT_TRUE(is_newer_version({0, 1, 0, 1}, {0, 1, 0}));
  EXPECT_FALSE(is_newer_version({0, 0}, {0, 1, 0}));
  EXPECT_TRUE(is_newer_version({4294967295u}, {1, 2}));
  EXPECT_FALSE(is_newer_version({1, 2}, {4294967295u}));
}

// Each tag goes through the whole check: the reply, the "v" removal, the parse, the comparison.
TEST(CheckLatestRelease, JudgesTagsAgainstTheRunningVersion) {
  // Every leading lower-case "v" is stripped ("vv2" gives "2"), but "V1" fails to parse. The
  // stripped tag is returned as written, so "+1.0" keeps its sign. "0.1.0-rc1" parses as {0, 1},
  // which is not newer than 0.1.0.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"v0.1.0", std::nullopt},
      {"v0.1.1", "0.1.1"},
      {"0.1", std::nullopt},
      {"0.1.0.1", "0.1.0.1"},
      {"0.2", "0.2"},
      {"0.1.0-rc1", std::nullopt},
      {"1.0.0-beta.2", "1.0.0-beta.2"},
      {"V1.0.0", std::nullopt},
      {"release", std::nullopt},
      {"+1.0", "+1.0"},
      {"vv2", "2"},
  };
  for (const auto& [tag, expected] : cases) {
    // Only `tag_name` is read; the `name` field plays no part in the result.
    ReleaseStandIn stand_in(200, nlohmann::json{{"tag_name", tag}, {"name", "ignored"}}.dump());
    auto outcome = check_against(stand_in);
    ASSERT_TRUE(outcome.has_value()) << tag << ": " << outcome.error().message;
    EXPECT_EQ(*outcome, expected) << tag;
  }
}

TEST(CheckLatestRelease, AsksForTheLatestReleaseOfTheRepository) {
  // The array's single element fills `tag_name` by position.
  ReleaseStandIn stand_in(200, R"(["v9.0.0"])");
  auto outcome = check_against(stand_in);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(*outcome, "9.0.0");  // a record may also come as an array
  auto seen = stand_in.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The path and headers are fixed; the base URL only supplies scheme, host and port.
  EXPECT_EQ(seen[0].target, "/repos/emberquay/nimo/releases/latest");
  EXPECT_EQ(seen[0].header("User-Agent"), "nimo-bridge/0.1.0");
  EXPECT_EQ(seen[0].header("Accept"), "application/vnd.github.v3+json");
}

// Any non-success status is an error that names the code and its reason phrase, even when the body
// is valid JSON. Code 599 has no known phrase.
TEST(CheckLatestRelease, ReportsStatusAndBodyErrors) {
  const struct {
    unsigned status;
    const char* body;
    const char* error;
  } cases[] = {
      {403, R"({"message": "rate limited"})", "HTTP 403 Forbidden"},
      {404, "{}", "HTTP 404 Not Found"},
      {599, "{}", "HTTP 599 <unknown status code>"},
      {200, R"({"name": "v2.0.0"})", "missing field `tag_name`"},
      {200, R"({"tag_name": 2})", "invalid type: integer `2`, expected a string"},
  };
  for (const auto& c : cases) {
    ReleaseStandIn stand_in(c.status, c.body);
    auto outcome = check_against(stand_in);
    ASSERT_FALSE(outcome.has_value()) << c.body;
    EXPECT_EQ(outcome.error().message, c.error);
  }
  // A body that is not JSON must give some message, but its wording is not pinned.
  ReleaseStandIn not_json(200, "<html>");
  auto outcome = check_against(not_json);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_FALSE(outcome.error().message.empty());
}

TEST(CheckLatestRelease, ConnectionFailureIsAnError) {
  // Nothing listens on this port, so the refused connection must come back as an error Result.
  auto outcome = test_support::run_awaitable(check_latest_release(
      {.releases_api_base = "http://127.0.0.1:" + std::to_string(test_support::closed_port())}));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_FALSE(outcome.error().message.empty());
}

TEST(RunUpdateCheck, ChecksAgainAfterEachPeriod) {
  // Status 500 makes every check fail, so each request seen is a new round of the loop.
  ReleaseStandIn stand_in(500, "");
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      run_update_check(
          {.releases_api_base = stand_in.base_url(), .first_delay = 1ms, .period = 1ms}),
      boost::asio::detached);
  // The context runs on its own thread so this thread can poll the server. Calling `stop` and then
  // `join` ends the detached coroutine before the server is destroyed.
  std::thread runner([&io] { io.run(); });
  // With 1 ms delays, three requests arrive long before this deadline; the deadline only bounds a
  // stalled loop.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (stand_in.requests().size() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  io.stop();
  runner.join();
  EXPECT_GE(stand_in.requests().size(), 3u);  // failures do not end the loop
}

}  // namespace
}  // namespace nimo_bridge
