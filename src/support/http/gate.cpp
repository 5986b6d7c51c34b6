#include "support/http/gate.h"

#include <algorithm>
#include <memory>

namespace support::http {

namespace {

bool origin_allowed(const CorsPolicy& cors, std::string_view origin) {
  return cors.wide_open || std::find(cors.allowed_origins.begin(), cors.allowed_origins.end(),
                                     origin) != cors.allowed_origins.end();
}

std::ptrdiff_t count_fields(const Headers& headers, std::string_view name) {
  return std::count_if(headers.begin(), headers.end(),
                       [name](const Header& field) { return iequals(field.name, name); });
}

bool is_preflight(const Request& request) {
  return request.method == "OPTIONS" && request.headers.contains("access-control-request-method");
}

// The value of Access-Control-Allow-Origin for this request, if one is sent.
std::optional<std::string> allow_origin(const CorsPolicy& cors, const Request& request) {
  if (cors.wide_open) return "*";
  auto origin = request.headers.get("origin");
  if (origin && origin_allowed(cors, *origin)) return std::string(*origin);
  return cors.fixed_allow_origin;
}

void add_common(const CorsPolicy& cors, const Request& request, Headers& headers) {
  if (auto value = allow_origin(cors, request)) headers.set("access-control-allow-origin", *value);
  if (!cors.wide_open) headers.add("vary", "origin");
}

struct Gated {
  GatePolicy policy;
  Handler inner;
};

// `gate` lives as long as the handler that calls this, which the server keeps while it awaits.
boost::asio::awaitable<Response> run_gated(const Gated* gate, Request request) {
  switch (judge(gate->policy, request)) {
    case GateVerdict::refuse:
      co_return Response::empty(403);
    case GateVerdict::preflight:
      co_return preflight_response(gate->policy, request);
    case GateVerdict::pass:
      break;
  }
  // The answer's CORS headers depend only on the request's Origin, so only that is kept.
  Request origin_only;
  if (auto origin = request.headers.get("origin"))
    origin_only.headers.add("origin", std::string(*origin));
  Response response = co_await gate->inner(std::move(request));
  add_cors_headers(gate->policy, origin_only, response);
  co_return response;
}

}  // namespace

GateVerdict judge(const GatePolicy& policy, const Request& request) {
  if (!policy.allowed_hosts.empty()) {
    auto host = request.headers.get("host");
    if (!host) return GateVerdict::refuse;
    // A second Host field would let a request name the bridge first and another site after
    // it; such a request names no single host (RFC 9112 3.2) and is refused like a foreign one.
    if (count_fields(request.headers, "host") > 1) return GateVerdict::refuse;
    bool known = std::any_of(policy.allowed_hosts.begin(), policy.allowed_hosts.end(),
                             [&](const std::string& allowed) { return iequals(allowed, *host); });
    if (!known) return GateVerdict::refuse;
  }
  // A browser sends one Origin. With two, one could be judged while the other is the truth.
  if (count_fields(request.headers, "origin") > 1) return GateVerdict::refuse;
  // A page of a foreign origin gets nothing, not even a preflight: that also stops the simple
  // requests that a browser sends without asking first.
  if (auto origin = request.headers.get("origin"); origin && !origin_allowed(policy.cors, *origin))
    return GateVerdict::refuse;
  return is_preflight(request) ? GateVerdict::preflight : GateVerdict::pass;
}

Response preflight_response(const GatePolicy& policy, const Request& request) {
  const auto& cors = policy.cors;
  Response response = Response::empty(200);
  response.body = std::string();
  add_common(cors, request, response.headers);
  response.headers.add("access-control-allow-methods", cors.wide_open ? "*" : cors.allow_methods);
  response.headers.add("access-control-allow-headers", cors.wide_open ? "*" : cors.allow_headers);
  response.headers.add("access-control-expose-headers", "*");
  if (auto pna = request.headers.get("access-control-request-private-network");
      pna && iequals(*pna, "true"))
    response.headers.add("access-control-allow-private-network", "true");
  if (!cors.wide_open) {
    response.headers.add("vary", "access-control-request-method");
    response.headers.add("vary", "access-control-request-headers");
  }
  return response;
}

void add_cors_headers(const GatePolicy& policy, const Request& request, Response& response) {
  add_common(policy.cors, request, response.headers);
  response.headers.set("access-control-expose-headers", "*");
}

Handler gated(GatePolicy policy, Handler inner) {
  auto gate = std::make_shared<const Gated>(Gated{std::move(policy), std::move(inner)});
  return [gate](Request request) { return run_gated(gate.get(), std::move(request)); };
}

HeadJudge gated_head_judge(GatePolicy policy, std::shared_ptr<const Router> router) {
  return [policy = std::move(policy), router = std::move(router)](Request& head) {
    switch (judge(policy, head)) {
      case GateVerdict::refuse:
        return HeadVerdict{.kind = HeadVerdict::Kind::answered, .answer = Response::empty(403)};
      case GateVerdict::preflight:
        return HeadVerdict{.kind = HeadVerdict::Kind::answered,
                           .answer = preflight_response(policy, head)};
      case GateVerdict::pass:
        break;
    }
    HeadVerdict verdict = router->judge_head(head);
    if (verdict.answer) add_cors_headers(policy, head, *verdict.answer);
    return verdict;
  };
}

}  // namespace support::http
