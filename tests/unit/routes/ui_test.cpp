#include "routes/ui.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "routes/ui_assets.h"
#include "settings.h"

namespace {

using support::http::Request;
using support::http::Response;

Response get(const support::http::Router& router, std::string path) {
  boost::asio::io_context context;
  Request request{.method = "GET", .target = path, .path = path};
  auto future =
      boost::asio::co_spawn(context, router.handle(std::move(request)), boost::asio::use_future);
  context.run();
  return future.get();
}

TEST(UiAssets, EachRouteServesItsFileCachedForADay) {
  const auto router = nimo_bridge::routes::ui_routes(nimo_bridge::AppState::create({}));
  struct Case {
    std::string path;
    std::string_view body;
    std::string content_type;
  };
  namespace assets = nimo_bridge::ui_assets;
  const std::vector<Case> cases = {
      {"/ui", assets::index_html, "text/html; charset=utf-8"},
      {"/ui/", assets::index_html, "text/html; charset=utf-8"},
      {"/ui/style.css", assets::style_css, "text/css; charset=utf-8"},
      {"/ui/script.js", assets::script_js, "application/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.body.empty()) << c.path;
    const Response response = get(router, c.path);
    EXPECT_EQ(response.status, 200u) << c.path;
    EXPECT_EQ(response.headers.get("content-type"), c.content_type) << c.path;
    EXPECT_EQ(response.headers.get("cache-control"), "public, max-age=86400") << c.path;
    EXPECT_EQ(std::get<std::string>(response.body), c.body) << c.path;
    // No site may frame the page and lay a decoy over its buttons.
    EXPECT_EQ(response.headers.get("content-security-policy"), "frame-ancestors 'none'") << c.path;
    EXPECT_EQ(response.headers.get("x-frame-options"), "DENY") << c.path;
  }
  EXPECT_EQ(get(router, "/ui/other.js").status, 404u);
}

// The page's fallback link is a copy of the setting; they must not drift apart.
TEST(UiAssets, ScriptKnowsTheWebAppOrigin) {
  const std::string literal = fmt::format("\"{}\"", nimo_bridge::settings::WEB_APP_ORIGIN);
  EXPECT_NE(nimo_bridge::ui_assets::script_js.find(literal), std::string_view::npos);
}

}  // namespace
