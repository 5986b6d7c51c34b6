// The gate policy start-up builds from TAVRA_CORS_ORIGIN (unset, one origin, "*", a value that
// cannot be a header), judged and answered by the gate as the server would.

#include "startup.h"

#include <gtest/gtest.h>

#include "support/http/gate_request.h"

namespace nimo_bridge {
namespace {

using support::http::GatePolicy;
using support::http::GateVerdict;
using support::http::Request;
using support::http::Response;

using test_support::gate_request;
using test_support::loopback_host;

TEST(StartupCors, HostAndOriginDecisions) {
  const auto defaults = cors_layer_for(nullptr);
  const auto exact = cors_layer_for("https://studio.example");
  const auto open = cors_layer_for("*");
  const auto broken = cors_layer_for("https://a\nb");
  struct Case {
    const char* name;
    const GatePolicy& policy;
    Request request;
    GateVerdict expected;
  };
  const Case cases[] = {
      {"native client", defaults, gate_request("POST", {loopback_host}), GateVerdict::pass},
      {"rebinding host", defaults, gate_request("GET", {{"Host", "evil.example:47711"}}),
       GateVerdict::refuse},
      {"localhost any case", defaults, gate_request("GET", {{"Host", "LocalHost:47711"}}),
       GateVerdict::pass},
      {"ipv6 loopback", defaults, gate_request("GET", {{"Host", "[::1]:47711"}}),
       GateVerdict::pass},
      {"other port", defaults, gate_request("GET", {{"Host", "127.0.0.1:8080"}}),
       GateVerdict::refuse},
      {"web app", defaults,
       gate_request("POST", {loopback_host, {"Origin", "https://app.nimo.example"}}),
       GateVerdict::pass},
      {"own page", defaults,
       gate_request("POST", {loopback_host, {"Origin", "http://127.0.0.1:47711"}}),
       GateVerdict::pass},
      {"foreign page", defaults,
       gate_request("POST", {loopback_host, {"Origin", "https://evil.example"}}),
       GateVerdict::refuse},
      {"exact origin", exact,
       gate_request("POST", {loopback_host, {"Origin", "https://studio.example"}}),
       GateVerdict::pass},
      {"exact refuses web app", exact,
       gate_request("POST", {loopback_host, {"Origin", "https://app.nimo.example"}}),
       GateVerdict::refuse},
      {"exact keeps own page", exact,
       gate_request("POST", {loopback_host, {"Origin", "http://localhost:47711"}}),
       GateVerdict::pass},
      {"wide open", open, gate_request("POST", {loopback_host, {"Origin", "https://evil.example"}}),
       GateVerdict::pass},
      {"wide open keeps host check", open, gate_request("POST", {{"Host", "evil.example"}}),
       GateVerdict::refuse},
      {"invalid value falls back", broken,
       gate_request("POST", {loopback_host, {"Origin", "https://evil.example"}}),
       GateVerdict::refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::http::judge(c.policy, c.request), c.expected) << c.name;
  }
}

TEST(StartupCors, PreflightAndAnswerHeaders) {
  using support::http::add_cors_headers;
  using support::http::preflight_response;
  const auto defaults = cors_layer_for(nullptr);
  auto preflight = preflight_response(
      defaults, gate_request("OPTIONS", {loopback_host,
                                         {"Origin", "https://app.nimo.example"},
                                         {"Access-Control-Request-Method", "POST"},
                                         {"Access-Control-Request-Private-Network", "true"}}));
  EXPECT_EQ(preflight.status, 200u);
  EXPECT_EQ(preflight.headers.get("access-control-allow-origin"), "https://app.nimo.example");
  EXPECT_EQ(preflight.headers.get("access-control-allow-methods"), "GET,POST,OPTIONS");
  EXPECT_EQ(preflight.headers.get("access-control-allow-headers"),
            "authorization,content-type,x-tavra-format");
  EXPECT_EQ(preflight.headers.get("access-control-allow-private-network"), "true");
  EXPECT_EQ(std::get<std::string>(preflight.body), "");

  const auto exact = cors_layer_for("https://studio.example");
  Response answer = Response::empty(200);
  add_cors_headers(exact, gate_request("GET", {loopback_host}), answer);
  EXPECT_EQ(answer.headers.get("access-control-allow-origin"), "https://studio.example");
  EXPECT_EQ(answer.headers.get("access-control-expose-headers"), "*");

  const auto open = cors_layer_for("*");
  auto wide =
      preflight_response(open, gate_request("OPTIONS", {loopback_host,
                                                        {"Origin", "https://x.example"},
                                                        {"Access-Control-Request-Method", "PUT"}}));
  EXPECT_EQ(wide.headers.get("access-control-allow-origin"), "*");
  EXPECT_EQ(wide.headers.get("access-control-allow-methods"), "*");
  EXPECT_EQ(wide.headers.get("access-control-allow-headers"), "*");
}

}  // namespace
}  // namespace nimo_bridge
