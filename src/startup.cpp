#include "startup.h"

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "auth.h"
#include "auto_update.h"
#include "config.h"
#include "pairing.h"
#include "routes/cmd.h"
#include "routes/health.h"
#include "routes/proxy.h"
#include "routes/ui.h"
#include "settings.h"
#include "state.h"
#include "support/asio_frame_warning.h"
#include "support/fs.h"
#include "support/http/curl_library.h"
#include "support/http/server.h"
#include "support/log.h"
#include "support/runtime.h"
#include "support/text.h"
#include "tray.h"

namespace nimo_bridge {

namespace asio = boost::asio;
using support::http::GatePolicy;

namespace {

constexpr std::string_view startup_log = "nimo_bridge";

// Origins of the bridge's own pages (the status page in the window).
std::vector<std::string> own_origins() {
  return {fmt::format("http://{}:{}", settings::LISTEN_HOST, settings::LISTEN_PORT),
          fmt::format("http://localhost:{}", settings::LISTEN_PORT)};
}

// Requests must name the bridge itself as their host, so a foreign name that resolves to the
// loopback address (DNS rebinding) gets nowhere.
std::vector<std::string> own_hosts() {
  return {fmt::format("127.0.0.1:{}", settings::LISTEN_PORT),
          fmt::format("localhost:{}", settings::LISTEN_PORT),
          fmt::format("[::1]:{}", settings::LISTEN_PORT)};
}

GatePolicy default_policy() {
  GatePolicy policy{.allowed_hosts = own_hosts()};
  policy.cors.allowed_origins = own_origins();
  policy.cors.allowed_origins.insert(policy.cors.allowed_origins.begin(),
                                     std::string(settings::WEB_APP_ORIGIN));
  policy.cors.allow_headers = "authorization,content-type,x-tavra-format";
  return policy;
}

// A header value may hold any byte but controls other than the tab, and DEL.
std::optional<std::string> header_value_problem(std::string_view value) {
  if (!support::http::is_field_value(value)) return "failed to parse header value";
  return std::nullopt;
}

}  // namespace

bool auth_required(const char* value) {
  if (!value) return false;
  std::string_view text(value);
  return text == "1" || support::text::iequals_ascii(text, "true");
}

GatePolicy cors_layer_for(const char* value) {
  GatePolicy policy = default_policy();
  if (!value || !support::text::is_valid_utf8(value)) {
    support::log::warn(startup_log,
                       "TAVRA_CORS_ORIGIN is unset — allowing only {} and the bridge's own pages; "
                       "set TAVRA_CORS_ORIGIN to allow another origin",
                       settings::WEB_APP_ORIGIN);
    return policy;
  }
  std::string_view origin(value);
  if (origin == "*") {
    support::log::warn(startup_log, "CORS wide-open — set TAVRA_CORS_ORIGIN={} for production",
                       settings::WEB_APP_ORIGIN);
    policy.cors.wide_open = true;
    return policy;
  }
  if (auto problem = header_value_problem(origin)) {
    support::log::error(
        startup_log,
        "invalid TAVRA_CORS_ORIGIN={}: {}; falling back to {} and the bridge's own pages", origin,
        *problem, settings::WEB_APP_ORIGIN);
    return policy;
  }
  policy.cors.allowed_origins = own_origins();
  policy.cors.allowed_origins.insert(policy.cors.allowed_origins.begin(), std::string(origin));
  policy.cors.fixed_allow_origin = std::string(origin);
  return policy;
}

GatePolicy build_cors_layer() { return cors_layer_for(std::getenv("TAVRA_CORS_ORIGIN")); }

namespace {

void report_curl_load_failure(const support::Error& error) {
  support::log::error(startup_log, "{}; requests to other servers will fail", error.message);
}

// Holding the port means no other bridge runs, and this one writes nothing before it serves:
// temporary files beside the settings and the identity are left from a run that was killed
// mid-write, and nothing would ever remove them.
void remove_unfinished_writes() {
  std::size_t removed = support::fs::remove_unfinished_writes(config_path());
  if (auto identity = identity_path()) removed += support::fs::remove_unfinished_writes(*identity);
  if (removed > 0)
    support::log::debug(startup_log, "removed {} unfinished temporary files", removed);
}

asio::awaitable<void> serve_task(std::shared_ptr<support::http::Server> server,
                                 asio::ip::tcp::acceptor listener) {
  auto served = co_await server->serve(std::move(listener));
  if (!served) support::log::error(startup_log, "HTTP server exited: {}", served.error().message);
}

// Token checking as TAVRA_REQUIRE_AUTH asks. With it on, the bridge must be registered and the
// cloud's key is fetched before anything is served.
asio::awaitable<support::Result<AuthState>> set_up_auth(bool require_auth, std::string cloud_base,
                                                        std::optional<std::string> bridge_id) {
  if (!require_auth) {
    support::log::warn(startup_log,
                       "TAVRA_REQUIRE_AUTH is unset — accepting requests without JWT. Never run a "
                       "public bridge like this.");
    co_return AuthState::create({.required = false});
  }
  if (!bridge_id)
    co_return support::fail(
        "TAVRA_REQUIRE_AUTH=1 but bridge has no bridge_id — register with cloud first");
  auto key = co_await fetch_cloud_key(cloud_base);
  if (!key) co_return std::unexpected(std::move(key).error());
  co_return AuthState::create(
      {.required = true, .cloud_key = std::move(*key), .expected_audience = std::move(bridge_id)});
}

// The key refresh (with tokens on), the update check and the heartbeat run beside the server.
void start_background_tasks(const asio::any_io_executor& executor, bool require_auth,
                            const std::string& cloud_base, const AuthState& auth,
                            const BridgeIdentity& identity) {
  if (require_auth) asio::co_spawn(executor, run_key_refresh(cloud_base, auth), asio::detached);
  asio::co_spawn(executor, run_update_check(), asio::detached);
  asio::co_spawn(executor,
                 run_heartbeat(heartbeat_pairing_text(identity), heartbeat_bridge_text(identity)),
                 asio::detached);
}

// The proxy and the commands sit behind the token check; the page and the health check do not.
support::http::Router build_router(const std::shared_ptr<AppState>& state, const AuthState& auth) {
  support::http::Router protected_routes;
  protected_routes.merge(routes::proxy_routes(state));
  protected_routes.merge(routes::cmd_routes(state));
  protected_routes.guard(auth_guard(auth));

  support::http::Router router;
  router.merge(std::move(protected_routes));
  router.merge(routes::ui_routes(state));
  router.merge(routes::health_routes(state));
  return router;
}

// The server: the router behind the Host check and CORS, and the same two judging the heads of
// requests whose bodies are still to come. Every connection shares the one router.
std::shared_ptr<support::http::Server> gated_server(GatePolicy gate, support::http::Router router) {
  auto app = std::make_shared<const support::http::Router>(std::move(router));
  support::http::HeadJudge on_head = support::http::gated_head_judge(gate, app);
  return std::make_shared<support::http::Server>(
      support::http::gated(
          std::move(gate),
          [app](support::http::Request request) { return app->handle(std::move(request)); }),
      support::http::ServerLimits{}, std::move(on_head));
}

}  // namespace

ASIO_FRAME_WARNING_OFF
asio::awaitable<support::Result<BridgeIdentity>> run_bridge_server() {
  auto executor = co_await asio::this_coro::executor;
  support::set_runtime_executor(executor);

  const char* cloud_env = std::getenv("TAVRA_CLOUD_URL");
  const std::string cloud_base =
      cloud_env ? std::string(cloud_env) : std::string(settings::WEB_APP_ORIGIN);
  const bool require_auth = auth_required(std::getenv("TAVRA_REQUIRE_AUTH"));

  auto loaded = load_or_create_identity();
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  BridgeIdentity identity = co_await register_with_cloud(cloud_base, std::move(*loaded));

  auto auth = co_await set_up_auth(require_auth, cloud_base, identity.bridge_id);
  if (!auth) co_return std::unexpected(std::move(auth).error());
  start_background_tasks(executor, require_auth, cloud_base, *auth, identity);

  GatePolicy gate = build_cors_layer();
  BridgeConfig config = load_config();
  std::shared_ptr<AppState> state = AppState::create(std::move(config));
  support::http::Router router = build_router(state, *auth);

  auto listener = support::http::bind_listener(executor, std::string(settings::LISTEN_HOST),
                                               settings::LISTEN_PORT);
  if (!listener) co_return std::unexpected(std::move(listener).error());
  remove_unfinished_writes();
  support::log::info(startup_log, "nimo-bridge listening on http://{}:{}", settings::LISTEN_HOST,
                     settings::LISTEN_PORT);
  // Said once, under the line a reader looks for: a bridge still to be paired has already tried
  // to load libcurl (registration), a paired one loads it on its first request and is told then.
  support::http::on_curl_load_failure(&report_curl_load_failure);

  auto server = gated_server(std::move(gate), std::move(router));
  asio::co_spawn(executor, serve_task(server, std::move(*listener)), asio::detached);
  co_return identity;
}
ASIO_FRAME_WARNING_ON

}  // namespace nimo_bridge
