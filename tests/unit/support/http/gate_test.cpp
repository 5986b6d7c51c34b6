#include "support/http/gate.h"

#include <gtest/gtest.h>

namespace support::http {
namespace {

Request make(std::string method, std::initializer_list<Header> headers) {
  Request request;
  request.method = std::move(method);
  request.path = "/cmd/x";
  for (const auto& h : headers) request.headers.add(h.name, h.value);
  return request;
}

const Header host{"Host", "127.0.0.1:47711"};

// The gate's own rules, on a policy of the shape start-up builds; the policy start-up builds
// from TAVRA_CORS_ORIGIN is tested with start-up.
GatePolicy loopback_policy(bool wide_open = false) {
  GatePolicy policy{.allowed_hosts = {"127.0.0.1:47711", "localhost:47711", "[::1]:47711"}};
  policy.cors.wide_open = wide_open;
  policy.cors.allowed_origins = {"https://app.nimo.example", "http://127.0.0.1:47711",
                                 "http://localhost:47711"};
  return policy;
}

TEST(Gate, HostAndOriginDecisions) {
  const auto defaults = loopback_policy();
  const auto open = loopback_policy(true);
  struct Case {
    const char* name;
    const GatePolicy& policy;
    Request request;
    GateVerdict expected;
  };
  const Case cases[] = {
      {"no host", defaults, make("GET", {}), GateVerdict::refuse},
      {"bridge then another host", defaults, make("GET", {host, {"host", "evil.example:47711"}}),
       GateVerdict::refuse},
      {"null origin", defaults, make("POST", {host, {"Origin", "null"}}), GateVerdict::refuse},
      {"allowed origin, then a foreign one", defaults,
       make("POST",
            {host, {"Origin", "https://app.nimo.example"}, {"origin", "https://evil.example"}}),
       GateVerdict::refuse},
      {"two allowed origins", defaults,
       make("POST",
            {host, {"Origin", "https://app.nimo.example"}, {"Origin", "http://127.0.0.1:47711"}}),
       GateVerdict::refuse},
      {"two origins, wide open", open,
       make("POST", {host, {"Origin", "https://a.example"}, {"Origin", "https://b.example"}}),
       GateVerdict::refuse},
      {"preflight", defaults,
       make("OPTIONS", {host,
                        {"Origin", "https://app.nimo.example"},
                        {"Access-Control-Request-Method", "POST"}}),
       GateVerdict::preflight},
      {"foreign preflight", defaults,
       make("OPTIONS",
            {host, {"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}}),
       GateVerdict::refuse},
      {"plain options", defaults, make("OPTIONS", {host}), GateVerdict::pass},
  };
  for (const auto& c : cases) EXPECT_EQ(judge(c.policy, c.request), c.expected) << c.name;
}

}  // namespace
}  // namespace support::http
