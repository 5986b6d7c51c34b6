// The gate (Host check, Origin policy, CORS) and the router behind it, with the bridge's route
// table and handlers that read their bodies the way the real ones do, on any request. The
// input is "policy\nMETHOD TARGET\nname: value\n...\n\nbody", its first byte choosing whether
// the policy line is used and whether the body counts as over the limit.
//
// Checked: every answer has a valid status; a request the gate refuses reaches no handler and
// gets a bare 403; a request with a foreign Host or an unlisted Origin is always refused; the
// CORS headers name only the request's allowed origin, the configured one or "*"; the body
// readers answer with their fixed statuses and texts.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz_check.h"
#include "routes/proxy.h"
#include "startup.h"
#include "support/http/body.h"
#include "support/http/gate.h"
#include "support/json.h"

namespace {

namespace http = support::http;
namespace asio = boost::asio;
using nlohmann::json;

// Which handler ran, and what its body reader gave.
struct Seen {
  // Set by every handler in this file, so it stays false for a request that the gate refuses or
  // answers itself.
  bool handler_ran = false;
  std::string route;
};
// Global because handlers have no way to return it. It is reset for each input before the request
// runs.
Seen seen;

// Wraps a response that is already built into the awaitable the router expects, so the handlers
// can stay plain functions.
asio::awaitable<http::Response> answer(http::Response response) { co_return response; }

// The command route: a lenient body, then the record decode of a command.
http::Response command(const http::Request& request) {
  seen.handler_ran = true;
  seen.route = "cmd";
  fuzz::check(request.params.contains("name"), "the command route captures a name");
  const json args = http::lenient_json_body(request);
  // Examined only when the lenient reader gave null for a body that claims a JSON type. The body
  // must then be text that is not JSON, JSON nested too deep, or the literal null itself.
  if (!request.body_too_large && args.is_null() &&
      http::is_json_content_type(request.headers, http::JsonTypes::any_suffix)) {
    // JSON nested past the depth limit is refused like text that is not JSON.
    const auto strict = support::json::parse(request.body);
    // This covers text that json::accept takes but that support::json::parse refuses with its
    // recursion-limit message.
    const bool too_deep =
        !strict && strict.error().message.starts_with("recursion limit exceeded at line ");
    fuzz::check(!json::accept(request.body) || too_deep || json::parse(request.body).is_null(),
                "a JSON body that parses is not dropped");
  }
  return http::Response::json_text(200, "{}");
}

// The forwarding routes: the strict reader, then the record.
template <class Record>
http::Response forwarding(const http::Request& request, std::string route) {
  seen.handler_ran = true;
  seen.route = std::move(route);
  auto body = http::read_json_body(request);
  if (!body) {
    const auto& refusal = body.error();
    const std::string& text = std::get<std::string>(refusal.body);
    fuzz::check(refusal.status == 415 || refusal.status == 413 || refusal.status == 400,
                "body refusal status");
    // A 400 must carry the parser's reason after the fixed prefix, not the prefix alone.
    if (refusal.status == 400)
      fuzz::check(
          text.starts_with("Failed to parse the request body as JSON: ") &&
              text.size() > std::string_view("Failed to parse the request body as JSON: ").size(),
          "a parse refusal says why", text);
    if (refusal.status == 415)
      fuzz::check(!http::is_json_content_type(request.headers, http::JsonTypes::application_only),
                  "415 only for non-JSON");
    return refusal;
  }
  // A body flagged too large must be refused before any of it is read, whatever its text.
  fuzz::check(!request.body_too_large, "an oversized body is never read");
  auto decoded = support::record::decode<Record>(*body);
  if (!decoded) return http::json_body_mismatch(decoded.error());
  return http::Response::json_text(200, "{}");
}

// Uses the bridge's route shapes, POST for commands and forwarding and GET for the three plain
// paths, so a wrong method on a known path reaches the router's own answer.
http::Router bridge_routes() {
  http::Router router;
  router.post("/cmd/:name", [](http::Request r) { return answer(command(r)); });
  router.post("/proxy", [](http::Request r) {
    return answer(forwarding<nimo_bridge::routes::ProxyRequest>(r, "proxy"));
  });
  router.post("/proxy/stream", [](http::Request r) {
    return answer(forwarding<nimo_bridge::routes::ProxyRequest>(r, "stream"));
  });
  router.post("/external", [](http::Request r) {
    return answer(forwarding<nimo_bridge::routes::ExternalRequest>(r, "external"));
  });
  for (const char* path : {"/health", "/ui", "/ui/status"})
    router.get(path, [path](http::Request) {
      seen.handler_ran = true;
      seen.route = path;
      return answer(http::Response::text(200, "ok"));
    });
  return router;
}

http::Handler app_for(http::GatePolicy policy) {
  // Built once per process and shared by the handlers of every input; only the policy changes
  // between inputs.
  static const auto router = std::make_shared<const http::Router>(bridge_routes());
  return http::gated(std::move(policy),
                     [](http::Request request) { return router->handle(std::move(request)); });
}

// Uses a fresh io_context for each request. io.run() returns once no work remains, and done then
// tells whether the completion handler was reached.
http::Response run(const http::Handler& app, http::Request request) {
  asio::io_context io;
  http::Response out;
  bool done = false;
  asio::co_spawn(io, app(std::move(request)),
                 [&](std::exception_ptr error, http::Response response) {
                   // An exception that escapes the coroutine arrives here as error instead of
                   // unwinding through io.run().
                   fuzz::check(!error, "a handler does not throw");
                   out = std::move(response);
                   done = true;
                 });
  io.run();
  fuzz::check(done, "the request is answered");
  return out;
}

std::string_view take_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  // Without a newline the whole rest is the line and text becomes empty: "a\nb" leaves "b", while
  // "GET /" leaves nothing.
  text.remove_prefix(end == text.npos ? text.size() : end + 1);
  return line;
}

http::Request request_from(std::string_view& text, bool too_large) {
  http::Request request;
  std::string_view line = take_line(text);
  const std::size_t space = line.find(' ');
  request.method = std::string(line.substr(0, space));
  // A line with no space becomes the method, and the target falls back to "/".
  request.target = space == line.npos ? "/" : std::string(line.substr(space + 1));
  const std::size_t q = request.target.find('?');
  request.path = request.target.substr(0, q);
  if (q != std::string::npos) request.query = request.target.substr(q + 1);
  while (!text.empty()) {
    std::string_view field = take_line(text);
    // The first empty line ends the headers. Everything after it, newlines included, is the body.
    if (field.empty()) break;
    const std::size_t colon = field.find(':');
    // A field without a colon becomes a header whose name is the whole line and whose value is
    // empty.
    std::string_view value = colon == field.npos ? std::string_view() : field.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    request.headers.add(std::string(field.substr(0, colon)), std::string(value));
  }
  // When flagged, the body stays empty and only the flag is set, so the readers must rely on the
  // flag.
  if (too_large)
    request.body_too_large = true;
  else
    request.body = std::string(text);
  return request;
}

bool own_host(std::string_view host) {
  for (std::string_view name : {"127.0.0.1:47711", "localhost:47711", "[::1]:47711"})
    if (http::iequals(name, host)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Bit 0 passes the first line as the policy value, or nullptr when clear; bit 1 marks the body
  // as over the limit. A first byte of 0x03 does both.
  const std::uint8_t mode = data[0];
  std::string_view text = fuzz::as_text(data + 1, size - 1);
  // Consumed even when bit 0 is clear, so the request always starts on the second line.
  const std::string policy_value(take_line(text));
  http::GatePolicy policy =
      nimo_bridge::cors_layer_for((mode & 1) ? policy_value.c_str() : nullptr);
  http::Request request = request_from(text, (mode & 2) != 0);
  // Kept because the request is moved into the app; judge repeats the gate's decision on this copy
  // so it can be compared with the answer.
  const http::Request copy = request;

  // Clears what the previous input's handler recorded.
  seen = {};
  const http::Response response = run(app_for(policy), std::move(request));
  fuzz::check(response.status >= 100 && response.status <= 599, "a valid status",
              std::to_string(response.status));

  const auto verdict = http::judge(policy, copy);
  const auto host = copy.headers.get("host");
  const auto origin = copy.headers.get("origin");
  // Host fields are counted by name, so a request with two of them must be refused even when the
  // one get returns names the bridge.
  std::size_t host_fields = 0;
  for (const auto& h : copy.headers) host_fields += http::iequals(h.name, "host");
  if (!host || !own_host(*host) || host_fields != 1)
    fuzz::check(verdict == http::GateVerdict::refuse,
                "a request that does not name the bridge alone is refused");
  // Matching is exact, case included. A wide-open policy skips this check.
  if (origin && !policy.cors.wide_open &&
      std::find(policy.cors.allowed_origins.begin(), policy.cors.allowed_origins.end(), *origin) ==
          policy.cors.allowed_origins.end())
    fuzz::check(verdict == http::GateVerdict::refuse, "an unlisted origin is refused", *origin);

  switch (verdict) {
    case http::GateVerdict::refuse:
      // A refusal carries no headers, so the CORS checks below are skipped by returning here.
      fuzz::check(response.status == 403 && !seen.handler_ran && response.headers.empty() &&
                      std::get<std::string>(response.body).empty(),
                  "a refusal is a bare 403 that reaches no handler");
      return 0;
    case http::GateVerdict::preflight:
      fuzz::check(response.status == 200 && !seen.handler_ran,
                  "a preflight is answered by the gate");
      fuzz::check(response.headers.contains("access-control-allow-methods"),
                  "a preflight lists the methods");
      break;
    case http::GateVerdict::pass:
      fuzz::check(response.headers.get("access-control-expose-headers") == "*",
                  "answers expose their headers");
      // With no handler run, the answer was the router's own.
      if (!seen.handler_ran)
        fuzz::check(response.status == 404 || response.status == 405 || response.status == 400,
                    "an unrouted request gets 404, 405 or 400", std::to_string(response.status));
      break;
  }
  if (auto allowed = response.headers.get("access-control-allow-origin")) {
    // A fitting value is one of three: "*" under a wide-open policy, the request's own Origin, or
    // the configured fixed origin.
    const bool fits =
        (policy.cors.wide_open && *allowed == "*") || (origin && *allowed == *origin) ||
        (policy.cors.fixed_allow_origin && *allowed == *policy.cors.fixed_allow_origin);
    fuzz::check(fits, "Access-Control-Allow-Origin names an allowed origin", *allowed);
  }
  // Reached only by preflights and passed requests. Under a listed-origins policy the answer
  // depends on Origin, so a field "vary" whose value is exactly "origin" must be present.
  if (!policy.cors.wide_open) {
    bool varies = false;
    for (const auto& h : response.headers)
      varies |= http::iequals(h.name, "vary") && h.value == "origin";
    fuzz::check(varies, "answers vary on Origin");
  }
  return 0;
}
