#include "routes/proxy.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "support/charset.h"
#include "support/http/body.h"
#include "support/http/url.h"
#include "support/json.h"
#include "support/net/address.h"
#include "support/text.h"
#include "support/unicode_case.h"

namespace nimo_bridge::routes {

namespace http = support::http;
namespace client = support::http::client;
namespace url = support::http::url;
using support::text::ascii_lower;

namespace {

constexpr std::string_view user_agent = "tavra-bridge/0.1";
constexpr auto stream_limit = std::chrono::seconds(7200);
constexpr auto external_limit = std::chrono::seconds(60);

http::Response error_reply(unsigned status, std::string_view message) {
  return http::Response::json_text(status,
                                   support::json::dump_compact(nlohmann::json{{"error", message}}));
}

/// `text` read as the client reads it, or the refusal of a URL that cannot be fetched: a text
/// that names a scheme the client cannot fetch is refused for that scheme, anything else that
/// does not parse as an absolute URL with the parser's message.
std::expected<url::Url, std::string> read_target(std::string_view text) {
  auto parsed = url::parse(text);
  if (parsed) return std::move(*parsed);
  if (auto scheme = url::scheme_of(text); scheme && *scheme != "http" && *scheme != "https")
    return std::unexpected("blocked scheme: " + *scheme);
  return std::unexpected(std::move(parsed.error().message));
}

// Decodes a body into a record: 415/413/400 from the reader, 422 when it does not fit.
template <class Record>
std::expected<Record, http::Response> read_record(const http::Request& request) {
  auto body = http::read_json_body(request);
  if (!body) return std::unexpected(std::move(body).error());
  auto decoded = support::record::decode<Record>(*body);
  if (!decoded) return std::unexpected(http::json_body_mismatch(decoded.error()));
  return std::move(*decoded);
}

// Visible ASCII and spaces only: a value passed on or compared as text.
constexpr http::FieldValueRules visible_ascii{.tab = http::Tab::refused,
                                              .obs_text = http::ObsText::refused};

std::string kept_content_type(const http::Headers& headers, std::string_view fallback) {
  auto value = headers.get("content-type");
  if (value && http::is_field_value(*value, visible_ascii)) return std::string(*value);
  return std::string(fallback);
}

/// The answer to pass on for a back-end's status and head. An answer without content (204, 304)
/// carries only the back-end's own Content-Type, if any: there is no body for a fallback to name.
http::Response passed_on(unsigned status, const http::Headers& headers, std::string_view fallback) {
  http::Response response{.status = status};
  if (!response.has_no_content() || headers.contains("content-type"))
    response.headers.add("content-type", kept_content_type(headers, fallback));
  return response;
}

std::string proxy_method(const std::optional<std::string>& method) {
  if (method && (*method == "POST" || *method == "DELETE" || *method == "PUT")) return *method;
  return "GET";
}

/// The redirect check of /proxy and /proxy/stream: each hop must be a target the route itself
/// would accept, so a loopback service cannot send the request anywhere else.
struct ProxyHops {
  std::shared_ptr<const AppState> state;

  support::Result<void> operator()(const std::string& next) const {
    if (auto refusal = check_proxy_target(next, *state)) return support::fail("{}", *refusal);
    return {};
  }
};

client::RequestSpec upstream_request(const ProxyRequest& proxy, bool with_headers) {
  client::RequestSpec spec{.method = proxy_method(proxy.method), .url = proxy.url};
  if (proxy.body) {
    spec.headers.add("Content-Type", "application/json");
    spec.body = *proxy.body;
  }
  if (with_headers && proxy.headers)
    for (const auto& [name, value] : *proxy.headers) spec.headers.add(name, value);
  return spec;
}

boost::asio::awaitable<http::Response> proxy_handler(http::Request request,
                                                     std::shared_ptr<AppState> state) {
  auto proxy = read_record<ProxyRequest>(request);
  if (!proxy) co_return std::move(proxy.error());
  if (auto refusal = check_proxy_target(proxy->url, *state)) co_return error_reply(400, *refusal);
  const std::uint64_t limit_ms =
      std::min<std::uint64_t>(proxy->timeout_ms.value_or(300'000), INT64_MAX / 2);
  // A limit of 0 ms is one that has passed: the client fails at once with its time-out text.
  client::Options options{.timeout = std::chrono::milliseconds(limit_ms),
                          .user_agent = std::string(user_agent),
                          .redirect_check = ProxyHops{state},
                          .stop = request.client_gone()};
  const std::size_t max_body = options.max_body;
  client::RequestSpec upstream = upstream_request(*proxy, true);
  auto reply = co_await client::open_stream(std::move(upstream), std::move(options));
  if (!reply) co_return error_reply(500, "proxy: " + reply.error().message);
  // The whole answer is held, so it is capped: past the cap the client gets a clear error
  // instead of the bridge running out of memory.
  auto body = co_await http::read_whole_body(reply->body, max_body);
  if (!body) co_return error_reply(500, "proxy read: " + body.error().message);
  http::Response response = passed_on(reply->status, reply->headers, "application/octet-stream");
  response.body = std::move(*body);
  co_return response;
}

boost::asio::awaitable<http::Response> proxy_stream_handler(http::Request request,
                                                            std::shared_ptr<AppState> state) {
  auto proxy = read_record<ProxyRequest>(request);
  if (!proxy) co_return std::move(proxy.error());
  if (auto refusal = check_proxy_target(proxy->url, *state)) co_return error_reply(400, *refusal);
  // The upstream transfer, the streamed body included, ends when the client goes.
  client::Options options{.timeout = stream_limit,
                          .user_agent = std::string(user_agent),
                          .redirect_check = ProxyHops{state},
                          .stop = request.client_gone()};
  client::RequestSpec upstream = upstream_request(*proxy, false);
  auto reply = co_await client::open_stream(std::move(upstream), std::move(options));
  if (!reply) co_return error_reply(500, "proxy_stream: " + reply.error().message);
  http::Response response = passed_on(reply->status, reply->headers, "application/x-ndjson");
  response.headers.add("cache-control", "no-cache");
  response.body = std::move(reply->body);
  co_return response;
}

boost::asio::awaitable<http::Response> external_handler(
    http::Request request, std::shared_ptr<const ExternalClient> setup) {
  auto external = read_record<ExternalRequest>(request);
  if (!external) co_return std::move(external.error());
  if (auto refusal = check_external_url(external->url)) co_return error_reply(400, *refusal);
  auto format = request.headers.get("x-tavra-format");
  const bool bytes = format && http::is_field_value(*format, visible_ascii) &&
                     support::text::iequals_ascii(*format, "bytes");

  client::Options options{.timeout = external_limit,
                          .user_agent = std::string(user_agent),
                          .address_check = setup->address_check,
                          .resolve = setup->resolve,
                          .stop = request.client_gone()};
  client::RequestSpec fetch{.url = external->url};
  auto reply = co_await client::fetch_async(std::move(fetch), std::move(options));
  if (!reply) {
    // A refusal of the address actually connected to reads like the refusal of its text.
    const support::Error& error = reply.error();
    if (error.kind == support::ErrorKind::blocked) co_return error_reply(400, error.message);
    if (error.kind == support::ErrorKind::too_large) co_return error_reply(500, error.message);
    co_return error_reply(500, "external: " + error.message);
  }
  if (reply->status < 200 || reply->status > 299)
    co_return error_reply(400, fmt::format("HTTP {}: {}", reply->status, external->url));
  if (bytes)
    co_return http::Response::text(200, std::move(reply->body), "application/octet-stream");
  std::string text =
      support::charset::body_text(reply->body, reply->headers.get("content-type").value_or(""));
  co_return http::Response::text(200, std::move(text), "text/plain; charset=utf-8");
}

// Names that always mean this machine (and 0.0.0.0, which connects to it), with every
// "*.localhost" name.
bool names_this_machine(std::string_view host) {
  static constexpr std::string_view names[] = {"localhost", "127.0.0.1", "::1", "[::1]", "0.0.0.0"};
  return std::ranges::find(names, host) != std::end(names) || ends_with_localhost(host);
}

}  // namespace

bool ends_with_localhost(std::string_view host) { return host.ends_with(".localhost"); }

std::string url_host(std::string_view text) {
  auto parsed = url::parse(text);
  if (parsed && !parsed->host.empty()) return ascii_lower(parsed->host);
  return ascii_lower(support::text::trim_unicode(text));
}

std::optional<std::string> check_proxy_target(std::string_view url, const AppState& state) {
  auto parsed = read_target(url);
  if (!parsed) return std::move(parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return "blocked scheme: " + parsed->scheme;
  const std::string host = ascii_lower(parsed->host);
  if (names_this_machine(host)) return std::nullopt;
  if (auto ollama = url_host(state.ollama_base()); !ollama.empty() && host == ollama)
    return std::nullopt;
  if (auto comfy = url_host(state.comfy_host()); !comfy.empty() && host == comfy)
    return std::nullopt;
  return fmt::format("host '{}' not allowed — configure remote backends via settings", host);
}

std::optional<std::string> check_external_url(std::string_view url) {
  auto parsed = read_target(url);
  if (!parsed) return std::move(parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return "blocked scheme: " + parsed->scheme;
  std::string host = ascii_lower(parsed->host);
  // Numeric hosts are judged in the form a URL parser would give them: dotted IPv4, compressed
  // IPv6 (so that [0:0::1] is the loopback name [::1]).
  std::optional<boost::asio::ip::address> numeric;
  if (!host.starts_with('[')) {
    if (auto v4 = support::net::parse_url_ipv4(host)) numeric = boost::asio::ip::address_v4(*v4);
  } else if (auto v6 = support::net::parse_ipv6(host)) {
    numeric = *v6;
  }
  if (numeric) host = numeric->is_v4() ? numeric->to_string() : "[" + numeric->to_string() + "]";
  if (names_this_machine(host)) return "blocked: localhost";
  if (!numeric || !support::net::in_private_range(*numeric)) return std::nullopt;
  return (numeric->is_v4() ? "blocked: private IP " : "blocked: private IPv6 ") +
         numeric->to_string();
}

support::Result<void> check_external_address(const std::string& ip) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(ip, ec);
  constexpr auto blocked = support::ErrorKind::blocked;
  if (ec) return support::fail_as(blocked, "blocked: unparsable address {}", ip);
  switch (support::net::classify(address)) {
    case support::net::Reach::global:
      return {};
    case support::net::Reach::loopback:
      return support::fail_as(blocked, "blocked: localhost");
    case support::net::Reach::local:
      break;
  }
  if (address.is_v4())
    return support::fail_as(blocked, "blocked: private IP {}", address.to_string());
  if (auto v4 = support::net::embedded_v4(address.to_v6()))
    return support::fail_as(blocked, "blocked: private IP {}", v4->to_string());
  return support::fail_as(blocked, "blocked: private IPv6 {}", address.to_string());
}

http::Router proxy_routes(std::shared_ptr<AppState> state, ExternalClient external) {
  auto setup = std::make_shared<const ExternalClient>(std::move(external));
  http::Router router;
  router.post("/proxy",
              [state](http::Request request) { return proxy_handler(std::move(request), state); });
  router.post("/proxy/stream", [state](http::Request request) {
    return proxy_stream_handler(std::move(request), state);
  });
  router.post("/external", [setup](http::Request request) {
    return external_handler(std::move(request), setup);
  });
  return router;
}

}  // namespace nimo_bridge::routes
