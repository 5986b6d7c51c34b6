#pragma once
// The bridge's own status page: its three files, served from memory, and its report.

#include <memory>
#include <string>
#include <string_view>

#include "state.h"
#include "support/http/router.h"

namespace nimo_bridge::routes {

/// 200 with the asset's bytes, its Content-Type, "Cache-Control: public, max-age=86400" (the
/// files only change with the binary) and the headers that forbid framing by any page:
/// "Content-Security-Policy: frame-ancestors 'none'" and "X-Frame-Options: DENY".
[[nodiscard]] support::http::Response static_asset_response(std::string_view body,
                                                            std::string content_type);

[[nodiscard]] boost::asio::awaitable<support::http::Response> ui_index_handler();
[[nodiscard]] boost::asio::awaitable<support::http::Response> ui_style_handler();
[[nodiscard]] boost::asio::awaitable<support::http::Response> ui_script_handler();

/// The open route group: GET /ui, /ui/, /ui/style.css, /ui/script.js and /ui/status.
[[nodiscard]] support::http::Router ui_routes(std::shared_ptr<AppState> state);

}  // namespace nimo_bridge::routes
