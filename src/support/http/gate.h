#pragma once
// The outer gate of the server: the Host check (against DNS rebinding), the Origin policy and
// CORS. It answers preflights and refusals itself; every other request goes on to the inner
// handler and gets the CORS headers added to its answer.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/http/message.h"
#include "support/http/router.h"

namespace support::http {

struct CorsPolicy {
  /// Any origin may call: "*" in every Access-Control header.
  bool wide_open = false;
  /// Origins that may call when not wide open, compared exactly.
  std::vector<std::string> allowed_origins;
  /// When set, Access-Control-Allow-Origin carries this value on every answer to a request
  /// whose origin is not one of `allowed_origins` other than it (the configured single origin).
  std::optional<std::string> fixed_allow_origin;
  std::string allow_methods = "GET,POST,OPTIONS";
  std::string allow_headers = "authorization,content-type";
};

struct GatePolicy {
  /// Host header values accepted (compared ASCII case-insensitively); empty accepts any.
  std::vector<std::string> allowed_hosts;
  CorsPolicy cors;
};

enum class GateVerdict { pass, refuse, preflight };

/// What the gate does with a request, without running anything.
[[nodiscard]] GateVerdict judge(const GatePolicy& policy, const Request& request);

/// The preflight answer: 200, empty body, the CORS headers.
[[nodiscard]] Response preflight_response(const GatePolicy& policy, const Request& request);

/// Adds the CORS headers of an ordinary answer.
void add_cors_headers(const GatePolicy& policy, const Request& request, Response& response);

/// The inner handler behind the gate.
[[nodiscard]] Handler gated(GatePolicy policy, Handler inner);

/// The verdict on the head of a request whose body is still to come, for the server to act on
/// before it reads any of that body: the gate's own answers (a foreign host or origin, a
/// preflight) and then the router's (`Router::judge_head`), each with the CORS headers that the
/// same answer would carry after the body.
[[nodiscard]] HeadJudge gated_head_judge(GatePolicy policy, std::shared_ptr<const Router> router);

}  // namespace support::http
