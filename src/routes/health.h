#pragma once
// GET /health: status, version, this instance's id and its uptime.

#include <memory>

#include "state.h"
#include "support/http/router.h"

namespace nimo_bridge::routes {

[[nodiscard]] boost::asio::awaitable<support::http::Response> health_handler(
    std::shared_ptr<AppState> state);

/// Whole seconds from `started_at` to `now`, cut toward zero.
[[nodiscard]] std::int64_t uptime_secs(support::time::SystemTime started_at,
                                       support::time::SystemTime now);

/// The open route group holding /health.
[[nodiscard]] support::http::Router health_routes(std::shared_ptr<AppState> state);

}  // namespace nimo_bridge::routes
