#include "auto_update.h"

#include "support/http/reason.h"

#include <charconv>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/http/client.h"
#include "support/json.h"
#include "support/log.h"

namespace nimo_bridge {

namespace asio = boost::asio;
namespace client = support::http::client;

namespace {

constexpr std::string_view update_log = "nimo_bridge::auto_update";

support::Result<ReleaseInfo> decode_release(std::string_view body) {
  auto parsed = support::json::parse(body);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  auto record = support::record::decode<ReleaseInfo>(*parsed);
  if (!record) return support::fail("{}", record.error());
  return std::move(*record);
}

client::RequestSpec release_request(const UpdateCheckOptions& options) {
  client::RequestSpec request{.url = fmt::format("{}/repos/{}/releases/latest",
                                                 options.releases_api_base, options.repository)};
  request.headers.set("Accept", "application/vnd.github.v3+json");
  return request;
}

client::Options client_options(const UpdateCheckOptions& options) {
  return client::Options{.timeout = options.request_timeout,
                         .user_agent = fmt::format("nimo-bridge/{}", options.current_version)};
}

support::Result<std::optional<std::string>> judge_reply(const support::Result<client::Reply>& reply,
                                                        const UpdateCheckOptions& options) {
  if (!reply) return std::unexpected(std::move(reply).error());
  if (reply->status < 200 || reply->status > 299)
    return support::fail("HTTP {}", support::http::status_text(reply->status));
  auto release = decode_release(reply->body);
  if (!release) return std::unexpected(std::move(release).error());
  std::string_view tag = release->tag_name;
  while (!tag.empty() && tag.front() == 'v') tag.remove_prefix(1);
  if (!is_newer_version(parse_version(tag), parse_version(options.current_version)))
    return std::optional<std::string>{};
  return std::optional<std::string>{std::string(tag)};
}

void report(const support::Result<std::optional<std::string>>& outcome, std::string_view current) {
  if (!outcome)
    support::log::debug(update_log, "update check transient error: {}", outcome.error().message);
  else if (*outcome)
    support::log::info(update_log, "nimo-bridge update available: {} → {} (manual update for now)",
                       current, **outcome);
}

}  // namespace

std::optional<std::uint32_t> parse_version_part(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  for (char c : part)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
  return value;
}

ParsedVersion parse_version(std::string_view text) {
  ParsedVersion numbers;
  for (;;) {
    const auto dot = text.find('.');
    if (auto number = parse_version_part(text.substr(0, dot))) numbers.push_back(*number);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return numbers;
}

bool is_newer_version(const ParsedVersion& latest, const ParsedVersion& current) {
  const std::size_t n = std::max(latest.size(), current.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t a = i < latest.size() ? latest[i] : 0;
    const std::uint32_t b = i < current.size() ? current[i] : 0;
    if (a != b) return a > b;
  }
  return false;
}

asio::awaitable<support::Result<std::optional<std::string>>> check_latest_release(
    UpdateCheckOptions options) {
  auto fetching = client::fetch_async(release_request(options), client_options(options));
  auto reply = co_await std::move(fetching);
  co_return judge_reply(reply, options);
}

asio::awaitable<void> run_update_check(UpdateCheckOptions options) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(options.first_delay);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  for (;;) {
    auto checking = check_latest_release(options);
    auto outcome = co_await std::move(checking);
    report(outcome, options.current_version);
    timer.expires_after(options.period);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace nimo_bridge
