// /external through its route with a test resolver: a public-looking host that redirects to
// loopback, a private address or another scheme is refused by the address actually connected
// to, and nothing reaches the local server standing at the redirect's target.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "loopback_target.h"
#include "route_calls.h"
#include "routes/proxy.h"
#include "support/local_http_server.h"

namespace nimo_bridge::routes {
namespace {

using support::http::Response;
using test_support::HttpConnection;
using test_support::LocalHttpServer;
using test_support::response;

// Only the stand-in "public" site on 127.0.0.1 is let through; every other address gets the
// bridge's own verdict.
support::Result<void> public_site_only(const std::string& ip) {
  if (ip == "127.0.0.1") return {};
  return check_external_address(ip);
}

TEST(ExternalRedirects, EveryHopIsCheckedAndNothingReachesTheTarget) {
  LoopbackTarget target;
  ASSERT_TRUE(target.bound());
  const int inner = target.port();
  LocalHttpServer site([inner](HttpConnection& connection) {
    const auto request = connection.read_request();
    if (!request) return;
    const std::string& path = request->target;
    std::string location;
    if (path == "/page") {
      connection.send(response(200, "OK", "public page"));
      return;
    }
    if (path == "/to-loopback") location = fmt::format("http://127.0.0.2:{}/secret", inner);
    if (path == "/chain") location = "/chain/2";
    if (path == "/chain/2") location = fmt::format("http://inner.test:{}/secret", inner);
    if (path == "/to-mapped") location = fmt::format("http://[::ffff:127.0.0.2]:{}/", inner);
    if (path == "/to-private") location = "http://10.1.2.3/";
    if (path == "/to-metadata") location = "http://169.254.169.254/latest/meta-data/";
    if (path == "/to-file") location = "file:///etc/passwd";
    if (path == "/to-gopher") location = fmt::format("gopher://127.0.0.2:{}/_GET%20/", inner);
    connection.send(response(302, "Found", "", "Location: " + location + "\r\n"));
  });
  ExternalClient setup{.resolve = {fmt::format("public.test:{}:127.0.0.1", site.port()),
                                   fmt::format("inner.test:{}:127.0.0.2", inner)},
                       .address_check = public_site_only};
  const auto router = proxy_routes(AppState::create({}), std::move(setup));
  const std::string base = fmt::format("http://public.test:{}", site.port());

  // The stand-in site itself is reachable, so the refusals below come from the hops.
  const Response page = post_external(router, base + "/page");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(body_of(page), "public page");

  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/to-loopback", "blocked: localhost"},
      {"/chain", "blocked: localhost"},
      {"/to-mapped", "blocked: localhost"},
      {"/to-private", "blocked: private IP 10.1.2.3"},
      {"/to-metadata", "blocked: private IP 169.254.169.254"},
  };
  for (const auto& c : cases) {
    const Response reply = post_external(router, base + c.path);
    EXPECT_EQ(reply.status, 400u) << c.path;
    EXPECT_EQ(body_of(reply), nlohmann::json({{"error", c.error}}).dump()) << c.path;
  }
  // Other schemes are not followed at all; the reply is an error, never the file.
  for (const std::string scheme : {"file", "gopher"}) {
    const Response reply = post_external(router, base + "/to-" + scheme);
    EXPECT_EQ(reply.status, 500u) << scheme;
    const std::string error = nlohmann::json::parse(body_of(reply)).at("error");
    EXPECT_TRUE(error.starts_with("external: ")) << error;
    EXPECT_NE(error.find(scheme), std::string::npos) << error;
    EXPECT_EQ(body_of(reply).find("root:"), std::string::npos);
  }
  EXPECT_EQ(target.accepted(), 0);
}

}  // namespace
}  // namespace nimo_bridge::routes
