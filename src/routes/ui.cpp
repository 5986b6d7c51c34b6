#include "routes/ui.h"

#include "routes/ui_assets.h"
#include "routes/ui_status.h"

namespace nimo_bridge::routes {

support::http::Response static_asset_response(std::string_view body, std::string content_type) {
  auto response = support::http::Response::text(200, std::string(body), std::move(content_type));
  response.headers.set("cache-control", "public, max-age=86400");
  // No other site may put the page in a frame, where its buttons (Install, Start, Stop, Quit)
  // could be clicked through a decoy laid over them. The header pair covers old browsers too;
  // the bridge's own window shows the page at the top level, not in a frame.
  response.headers.set("content-security-policy", "frame-ancestors 'none'");
  response.headers.set("x-frame-options", "DENY");
  return response;
}

boost::asio::awaitable<support::http::Response> ui_index_handler() {
  co_return static_asset_response(ui_assets::index_html, "text/html; charset=utf-8");
}

boost::asio::awaitable<support::http::Response> ui_style_handler() {
  co_return static_asset_response(ui_assets::style_css, "text/css; charset=utf-8");
}

boost::asio::awaitable<support::http::Response> ui_script_handler() {
  co_return static_asset_response(ui_assets::script_js, "application/javascript; charset=utf-8");
}

support::http::Router ui_routes(std::shared_ptr<AppState> state) {
  support::http::Router router;
  router.get("/ui", [](support::http::Request) { return ui_index_handler(); });
  router.get("/ui/", [](support::http::Request) { return ui_index_handler(); });
  router.get("/ui/style.css", [](support::http::Request) { return ui_style_handler(); });
  router.get("/ui/script.js", [](support::http::Request) { return ui_script_handler(); });
  router.get("/ui/status", [state](support::http::Request) { return ui_status(state); });
  return router;
}

}  // namespace nimo_bridge::routes
