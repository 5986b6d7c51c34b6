/*
 * Tests how judge rules on a request under a GatePolicy. Each named case pairs a policy, a request
 * built by gate_request and the verdict it expects, and a mismatch is reported under the case's
 * name. The policy allows three loopback hosts on one port and three origins; one case turns
 * wide_open on.
 */
#include "support/http/gate.h"

#include <gtest/gtest.h>

#include "support/http/gate_request.h"

namespace support::http {
namespace {

using test_support::gate_request;
using test_support::loopback_host;

// The gate's own rules, on a policy of the shape start-up builds; the policy start-up builds
// from TAVRA_CORS_ORIGIN is tested with start-up.
GatePolicy loopback_policy(bool wide_open = false) {
  // Hosts are listed with their port, the same form loopback_host sends.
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
    // Held by reference: defaults and open are declared before the table in the same scope, so
    // they outlive every case.
    const GatePolicy& policy;
    Request request;
    GateVerdict expected;
  };
  // Some duplicates use lower-case field names. A second Host or Origin, even a repeated allowed
  // origin or one under wide_open, is expected to be refused. Only an OPTIONS with an Origin and
  // Access-Control-Request-Method counts as a preflight.
  const Case cases[] = {
      {"no host", defaults, gate_request("GET", {}), GateVerdict::refuse},
      {"bridge then another host", defaults,
       gate_request("GET", {loopback_host, {"host", "evil.example:47711"}}), GateVerdict::refuse},
      {"null origin", defaults, gate_request("POST", {loopback_host, {"Origin", "null"}}),
       GateVerdict::refuse},
      {"allowed origin, then a foreign one", defaults,
       gate_request("POST", {loopback_host,
                             {"Origin", "https://app.nimo.example"},
                             {"origin", "https://evil.example"}}),
       GateVerdict::refuse},
      {"two allowed origins", defaults,
       gate_request("POST", {loopback_host,
                             {"Origin", "https://app.nimo.example"},
                             {"Origin", "http://127.0.0.1:47711"}}),
       GateVerdict::refuse},
      {"two origins, wide open", open,
       gate_request(
           "POST",
           {loopback_host, {"Origin", "https://a.example"}, {"Origin", "https://b.example"}}),
       GateVerdict::refuse},
      {"preflight", defaults,
       gate_request("OPTIONS", {loopback_host,
                                {"Origin", "https://app.nimo.example"},
                                {"Access-Control-Request-Method", "POST"}}),
       GateVerdict::preflight},
      {"foreign preflight", defaults,
       gate_request("OPTIONS", {loopback_host,
                                {"Origin", "https://evil.example"},
                                {"Access-Control-Request-Method", "POST"}}),
       GateVerdict::refuse},
      {"plain options", defaults, gate_request("OPTIONS", {loopback_host}), GateVerdict::pass},
  };
  // EXPECT rather than ASSERT, so one failing case does not hide the ones after it.
  for (const auto& c : cases) EXPECT_EQ(judge(c.policy, c.request), c.expected) << c.name;
}

}  // namespace
}  // namespace support::http
