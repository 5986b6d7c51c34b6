#include "auto_update.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "fake_cloud.h"

namespace nimo_bridge {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

struct SeenRelease {
  std::string method;
  std::string target;
  std::string user_agent;
  std::string accept;
};

// A stand-in for the release interface on 127.0.0.1: every request gets `status` and `body`.
class ReleaseStandIn {
 public:
  ReleaseStandIn(unsigned status, std::string body)
      : status_(status), body_(std::move(body)),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}), thread_([this] { serve(); }) {}

  ~ReleaseStandIn() {
    stopping_ = true;
    boost::system::error_code ignored;
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }

  [[nodiscard]] std::string base_url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

  [[nodiscard]] std::vector<SeenRelease> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void serve() {
    while (!stopping_) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) continue;
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(socket, buffer, request, ec);
      if (ec) continue;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({std::string(request.method_string()), std::string(request.target()),
                         std::string(request[http::field::user_agent]),
                         std::string(request[http::field::accept])});
      }
      http::response<http::string_body> response{static_cast<http::status>(status_), 11};
      response.set(http::field::content_type, "application/json");
      response.set(http::field::connection, "close");
      response.body() = body_;
      response.prepare_payload();
      http::write(socket, response, ec);
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  unsigned status_;
  std::string body_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  mutable std::mutex mutex_;
  std::vector<SeenRelease> seen_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

support::Result<std::optional<std::string>> check_against(const ReleaseStandIn& stand_in) {
  return test_support::run_awaitable(
      check_latest_release({.releases_api_base = stand_in.base_url()}));
}

TEST(ParseVersion, KeepsTheNumericPartsInOrder) {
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
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"v0.1.0", std::nullopt},         {"v0.1.1", "0.1.1"},       {"0.1", std::nullopt},
      {"0.1.0.1", "0.1.0.1"},           {"0.2", "0.2"},            {"0.1.0-rc1", std::nullopt},
      {"1.0.0-beta.2", "1.0.0-beta.2"}, {"V1.0.0", std::nullopt},  {"release", std::nullopt},
      {"+1.0", "+1.0"},                 {"vv2", "2"},
  };
  for (const auto& [tag, expected] : cases) {
    ReleaseStandIn stand_in(200, nlohmann::json{{"tag_name", tag}, {"name", "ignored"}}.dump());
    auto outcome = check_against(stand_in);
    ASSERT_TRUE(outcome.has_value()) << tag << ": " << outcome.error().message;
    EXPECT_EQ(*outcome, expected) << tag;
  }
}

TEST(CheckLatestRelease, AsksForTheLatestReleaseOfTheRepository) {
  ReleaseStandIn stand_in(200, R"(["v9.0.0"])");
  auto outcome = check_against(stand_in);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(*outcome, "9.0.0");  // a record may also come as an array
  auto seen = stand_in.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/repos/emberquay/nimo/releases/latest");
  EXPECT_EQ(seen[0].user_agent, "nimo-bridge/0.1.0");
  EXPECT_EQ(seen[0].accept, "application/vnd.github.v3+json");
}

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
  ReleaseStandIn not_json(200, "<html>");
  auto outcome = check_against(not_json);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_FALSE(outcome.error().message.empty());
}

TEST(CheckLatestRelease, ConnectionFailureIsAnError) {
  auto outcome = test_support::run_awaitable(check_latest_release(
      {.releases_api_base = "http://127.0.0.1:" + std::to_string(test_support::closed_port())}));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_FALSE(outcome.error().message.empty());
}

TEST(RunUpdateCheck, ChecksAgainAfterEachPeriod) {
  ReleaseStandIn stand_in(500, "");
  boost::asio::io_context io;
  boost::asio::co_spawn(io,
                        run_update_check({.releases_api_base = stand_in.base_url(),
                                          .first_delay = 1ms,
                                          .period = 1ms}),
                        boost::asio::detached);
  std::thread runner([&io] { io.run(); });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (stand_in.requests().size() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  io.stop();
  runner.join();
  EXPECT_GE(stand_in.requests().size(), 3u);  // failures do not end the loop
}

}  // namespace
}  // namespace nimo_bridge
