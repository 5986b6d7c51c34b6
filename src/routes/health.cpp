#include "routes/health.h"

#include <nlohmann/json.hpp>

#include "settings.h"
#include "support/json.h"

namespace nimo_bridge::routes {

std::int64_t uptime_secs(support::time::SystemTime started_at, support::time::SystemTime now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - started_at).count();
}

boost::asio::awaitable<support::http::Response> health_handler(std::shared_ptr<AppState> state) {
  nlohmann::ordered_json reply;
  reply["status"] = "ok";
  reply["version"] = settings::VERSION;
  reply["bridge_id"] = state->instance_id;
  reply["uptime_secs"] = uptime_secs(state->started_at, support::time::now());
  co_return support::http::Response::json_text(200, support::json::dump_compact(reply));
}

support::http::Router health_routes(std::shared_ptr<AppState> state) {
  support::http::Router router;
  router.get("/health", [state](support::http::Request) { return health_handler(state); });
  return router;
}

}  // namespace nimo_bridge::routes
