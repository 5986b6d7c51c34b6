// /proxy and /proxy/stream through their routes: a loopback service that redirects may send the
// request only where the route itself may go. A redirect elsewhere ends the request with the
// refusal, and the server at the redirect's target never sees a connection.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "loopback_target.h"
#include "route_calls.h"
#include "routes/proxy.h"
#include "support/local_http_server.h"
#include "test_env.h"

namespace nimo_bridge::routes {
namespace {

using support::http::Request;
using support::http::Response;
using test_support::HttpConnection;
using test_support::LocalHttpServer;
using test_support::response;

/// The reply of `route` to a ProxyRequest, with a streamed body read to its end.
struct Answer {
  // Stays 0 until `exchange` copies the router's status, so a reply that was never set never reads
  // as a success.
  unsigned status = 0;
  std::string body;
};

// Runs one request through `router` and flattens either kind of body into a string. A whole body
// is copied; a streamed body is pulled piece by piece. This lets the refusal of /proxy/stream be
// compared exactly like that of /proxy.
boost::asio::awaitable<Answer> exchange(const support::http::Router& router, Request request) {
  Response reply = co_await router.handle(std::move(request));
  Answer answer{.status = reply.status};
  if (auto* text = std::get_if<std::string>(&reply.body)) {
    answer.body = *text;
  } else if (auto* stream = std::get_if<std::shared_ptr<support::http::BodyStream>>(&reply.body)) {
    while (true) {
      auto piece = co_await (*stream)->next();
      // An empty outer optional or a false inner value ends the stream; any other piece is
      // appended.
      if (!piece || !*piece) break;
      answer.body += **piece;
    }
  }
  co_return answer;
}

// Builds a JSON POST to `route` and runs it on a private io_context. context.run() returns only
// when the coroutine has finished, so future.get() does not wait, and an exception thrown inside
// the route is rethrown here.
Answer post(const support::http::Router& router, const std::string& route,
            const nlohmann::json& body) {
  boost::asio::io_context context;
  Request request{.method = "POST", .target = route, .path = route};
  request.headers.add("content-type", "application/json");
  request.body = body.dump();
  auto future =
      boost::asio::co_spawn(context, exchange(router, std::move(request)), boost::asio::use_future);
  context.run();
  return future.get();
}

// The body a route sends on error is a JSON object whose only member "error" holds `message`. It
// is dumped so it can be compared byte for byte with the route's body.
std::string error_of(const std::string& message) {
  return nlohmann::json({{"error", message}}).dump();
}

class ProxyRedirects : public ::testing::Test {
 protected:
  TempHome home_;
  // Clears OLLAMA_HOST before `router_` is built from AppState::create, so the environment adds
  // nothing to the state the router checks against.
  ScopedEnv ollama_{"OLLAMA_HOST", nullptr};
  LoopbackTarget target_;
  // A second loopback service, reachable from /proxy like any local port.
  LocalHttpServer other_{[](HttpConnection& connection) {
    if (connection.read_request()) connection.send(response(200, "OK", "other port"));
  }};
  // Captures `this` so each request reaches `serve`, which reads `target_` and `other_`.
  LocalHttpServer site_{[this](HttpConnection& connection) { serve(connection); }};
  support::http::Router router_ = proxy_routes(AppState::create({}));

  void serve(HttpConnection& connection) {
    const auto request = connection.read_request();
    if (!request) return;
    const std::string& path = request->target;
    const int inner = target_.port();
    std::string location;
    if (path == "/to-foreign") location = fmt::format("http://127.0.0.2:{}/secret", inner);
    if (path == "/to-mapped") location = fmt::format("http://[::ffff:127.0.0.2]:{}/secret", inner);
    // "localhost@" is only userinfo, so the host, and the refused name, is 127.0.0.2.
    if (path == "/to-userinfo")
      location = fmt::format("http://localhost@127.0.0.2:{}/secret", inner);
    if (path == "/chain") location = "/chain/2";
    if (path == "/chain/2") location = fmt::format("//127.0.0.2:{}/secret", inner);
    if (path == "/to-file") location = "file:///etc/passwd";
    if (path == "/to-other") location = fmt::format("http://localhost:{}/fine", other_.port());
    if (path == "/relative") location = "/landed";
    if (location.empty()) {
      connection.send(response(200, "OK", "landed at " + path));
      return;
    }
    // A 302 with an empty body and only a Location header, so whatever the route reports comes
    // from following or refusing the hop.
    connection.send(response(302, "Found", "", "Location: " + location + "\r\n"));
  }

  std::string site(std::string_view path) const { return site_.url(path); }
};

// Every refused case goes to both routes, and one count at the end covers all ten requests. A
// count of 0 shows that each refusal came before any connection to the target.
TEST_F(ProxyRedirects, HopsOffTheAllowedHostsAreRefusedAndNeverReached) {
  ASSERT_TRUE(target_.bound());
  struct Case {
    std::string path;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"/to-foreign", not_allowed("127.0.0.2")},  {"/to-mapped", not_allowed("[::ffff:127.0.0.2]")},
      {"/to-userinfo", not_allowed("127.0.0.2")}, {"/chain", not_allowed("127.0.0.2")},
      {"/to-file", "blocked scheme: file"},
  };
  for (const auto& c : cases) {
    // /proxy answers 500 with "proxy: redirect refused: " followed by the same host text that
    // check_proxy_target gives for a direct URL.
    const Answer buffered = post(router_, "/proxy", {{"url", site(c.path)}});
    EXPECT_EQ(buffered.status, 500u) << c.path;
    EXPECT_EQ(buffered.body, error_of("proxy: redirect refused: " + c.refusal)) << c.path;
    const Answer streamed =
        post(router_, "/proxy/stream", {{"url", site(c.path)}, {"method", "POST"}, {"body", "{}"}});
    EXPECT_EQ(streamed.status, 500u) << c.path;
    EXPECT_EQ(streamed.body, error_of("proxy_stream: redirect refused: " + c.refusal)) << c.path;
  }
  EXPECT_EQ(target_.accepted(), 0);
}

// The allowed hops are an absolute redirect to another localhost port and, through the stream
// route, a relative Location resolved against the site.
TEST_F(ProxyRedirects, HopsInsideTheAllowedHostsAreFollowed) {
  const Answer other = post(router_, "/proxy", {{"url", site("/to-other")}});
  EXPECT_EQ(other.status, 200u);
  EXPECT_EQ(other.body, "other port");
  const Answer relative = post(router_, "/proxy/stream", {{"url", site("/relative")}});
  EXPECT_EQ(relative.status, 200u);
  EXPECT_EQ(relative.body, "landed at /landed");
}

// curl reads a time limit of 0 as none; for /proxy it is a limit that has already passed.
TEST_F(ProxyRedirects, TimeLimitOfZeroFailsAtOnceAndSendsNothing) {
  const auto started = std::chrono::steady_clock::now();
  // A timeout_ms of 0 must fail at once rather than be read as no limit.
  const Answer reply = post(router_, "/proxy", {{"url", site("/relative")}, {"timeout_ms", 0}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.body, error_of(std::string("proxy: ") +
                                 std::string(support::http::client::zero_time_limit_text)));
  // No connection reaches `site_`, so the zero limit is refused before any request is sent.
  EXPECT_EQ(site_.connections(), 0);
  // Any limit above zero is an ordinary one.
  EXPECT_EQ(post(router_, "/proxy", {{"url", site("/relative")}, {"timeout_ms", 5000}}).status,
            200u);
}

}  // namespace
}  // namespace nimo_bridge::routes
