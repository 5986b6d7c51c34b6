#include "routes/health.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "settings.h"
#include "support/json.h"

namespace nimo_bridge::routes {

std::int64_t uptime_secs(support::time::SystemTime started_at, support::time::SystemTime now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - started_at).count();
}

HealthReplyWriter::HealthReplyWriter(std::shared_ptr<AppState> state) : state_(std::move(state)) {
  // The JSON writer itself writes the fixed part, so its escaping is the one a whole dump
  // would give; only the uptime's digits and the closing brace are left off.
  nlohmann::ordered_json fixed;
  fixed["status"] = "ok";
  fixed["version"] = settings::VERSION;
  fixed["bridge_id"] = state_->instance_id;
  fixed["uptime_secs"] = 0;
  prefix_ = support::json::dump_compact(fixed);
  prefix_.resize(prefix_.size() - std::string_view("0}").size());
}

std::string HealthReplyWriter::body(support::time::SystemTime now) const {
  std::string out;
  out.reserve(std::max<std::size_t>(128, prefix_.size() + 21));
  out = prefix_;
  fmt::format_to(std::back_inserter(out), "{}}}", uptime_secs(state_->started_at, now));
  return out;
}

boost::asio::awaitable<support::http::Response> health_handler(const HealthReplyWriter* writer) {
  co_return support::http::Response::json_text(200, writer->body(support::time::now()));
}

support::http::Router health_routes(std::shared_ptr<AppState> state) {
  auto writer = std::make_shared<const HealthReplyWriter>(std::move(state));
  support::http::Router router;
  router.get("/health", [writer](support::http::Request) { return health_handler(writer.get()); });
  return router;
}

}  // namespace nimo_bridge::routes
