#pragma once
// GET /health: status, version, this instance's id and its uptime.

#include <memory>
#include <string>

#include "state.h"
#include "support/http/router.h"

namespace nimo_bridge::routes {

/// Writes the /health body, {"status":"ok","version":…,"bridge_id":…,"uptime_secs":…} in
/// that order. Only the uptime changes while the process runs, so everything before it is
/// written once, when the writer is made, and each reply appends the uptime to that prefix.
class HealthReplyWriter {
 public:
  explicit HealthReplyWriter(std::shared_ptr<AppState> state);

  /// The body with the uptime at `now`.
  [[nodiscard]] std::string body(support::time::SystemTime now) const;

 private:
  std::shared_ptr<AppState> state_;
  std::string prefix_;
};

/// `writer` lives as long as the route's handler, which the server keeps while it awaits.
[[nodiscard]] boost::asio::awaitable<support::http::Response> health_handler(
    const HealthReplyWriter* writer);

/// Whole seconds from `started_at` to `now`, cut toward zero.
[[nodiscard]] std::int64_t uptime_secs(support::time::SystemTime started_at,
                                       support::time::SystemTime now);

/// The open route group holding /health.
[[nodiscard]] support::http::Router health_routes(std::shared_ptr<AppState> state);

}  // namespace nimo_bridge::routes
