/*
 * Exercises the HTTP client's blocking fetch, coroutine fetch_async and streaming open_stream
 * against LocalHttpServer instances whose handler lambdas script each response. Most scenarios go
 * through fetch_with inside a loop over both_modes, so the same assertions cover both entry
 * points. Streaming tests pull body pieces with BodyStream::next through small coroutines run by
 * run_awaitable. State that a handler shares with the test body is guarded by mutexes, atomics or
 * Signal objects. The recording checks keep their logs behind shared_ptr so the callbacks copied
 * into Options write where the test reads.
 */
#include "support/http/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <map>
#include <thread>

#include "support/local_http_server.h"
#include "support/run_awaitable.h"

namespace {

using test_support::run_awaitable;

using namespace test_support;
namespace client = support::http::client;
using support::Result;
using support::http::BodyStream;

// Selects which client entry point fetch_with drives; both_modes lists the two so a test can loop
// over them.
enum class Mode { blocking, async };

// Blocking mode calls client::fetch on the calling thread. Async mode runs fetch_async to
// completion through run_awaitable, moving the by-value arguments into the coroutine. Both produce
// the same Result<Reply>, so one set of assertions serves both.
Result<client::Reply> fetch_with(Mode mode, client::RequestSpec request, client::Options options) {
  if (mode == Mode::blocking) return client::fetch(request, options);
  return run_awaitable(client::fetch_async(std::move(request), std::move(options)));
}

constexpr Mode both_modes[] = {Mode::blocking, Mode::async};

// Gives SCOPED_TRACE a label so a failure names the entry point that produced it.
const char* name_of(Mode mode) { return mode == Mode::blocking ? "fetch" : "fetch_async"; }

// Wraps a single next() call as its own awaitable so run_awaitable can perform exactly one read.
// The result is an error, nullopt at the end of the body, or one piece.
boost::asio::awaitable<Result<std::optional<std::string>>> next_piece(
    std::shared_ptr<BodyStream> body) {
  co_return co_await body->next();
}

/// Reads until at least `size` bytes came (or the end).
boost::asio::awaitable<Result<std::string>> read_at_least(std::shared_ptr<BodyStream> body,
                                                          std::size_t size) {
  // Whole pieces are appended, so the result can exceed `size`: asking for 8 bytes when a 20-byte
  // piece arrives returns all 20.
  std::string text;
  while (text.size() < size) {
    auto piece = co_await body->next();
    // An error discards whatever text was already gathered and returns only the error.
    if (!piece) co_return std::unexpected(std::move(piece).error());
    // nullopt marks the end of the body, so a short body returns fewer than `size` bytes without
    // error.
    if (!*piece) break;
    text += **piece;
  }
  co_return text;
}

Result<std::string> read_to_end(std::shared_ptr<BodyStream> body) {
  // With npos as the target, the loop in read_at_least can only stop at the end of the body or on
  // an error.
  return run_awaitable(read_at_least(std::move(body), std::string::npos));
}

// Keeps the order and any duplicates so a test can compare the exact header sequence.
std::vector<std::string> names_of(const support::http::Headers& headers) {
  std::vector<std::string> names;
  for (const auto& header : headers) names.push_back(header.name);
  return names;
}

/// Records every address the client asked about; allows only `allowed`.
struct RecordingCheck {
  // Both members are shared_ptr so that the lambda returned by allowing captures copies of the
  // pointers. Every copy of that callback, including the one stored in Options, then appends to
  // the same log that addresses() reads.
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();

  client::AddressCheck allowing(std::string allowed) const {
    // Each address is logged before it is judged, so refused addresses also appear in the log.
    // Only an exact string match with `allowed` passes.
    return [mutex = mutex, seen = seen, allowed](const std::string& ip) -> Result<void> {
      std::lock_guard lock(*mutex);
      seen->push_back(ip);
      if (ip == allowed) return {};
      return support::fail("blocked: {}", ip);
    };
  }
  // Returns a copy taken under the lock, so the caller compares a snapshot rather than the live
  // vector.
  std::vector<std::string> addresses() const {
    std::lock_guard lock(*mutex);
    return *seen;
  }
};

/// "/hop/N" redirects N times (keeping the connection open) before answering "arrived";
/// "/bytes/N" and "/chunked/N" send N bytes with and without a length; "/away" redirects to
/// `elsewhere.test`; "/ftp" to an ftp URL.
void serve_paths(HttpConnection& connection, int port) {
  // Only a "/hop/N" with N above zero loops: its redirect keeps the connection alive, so the next
  // read_request sees the follow-up on the same connection. Every other target answers once and
  // returns. A failed send also returns.
  for (;;) {
    const auto request = connection.read_request();
    if (!request) return;
    const std::string& target = request->target;
    // "/hop/0" is excluded here so that it falls through to the final 200 answer.
    if (target.starts_with("/hop/") && target != "/hop/0") {
      // substr(5) skips "/hop/". For example, "/hop/3" answers with Location /hop/2 and X-Hop: 3,
      // so ten redirects separate "/hop/10" from "arrived".
      const int left = std::stoi(target.substr(5));
      if (!connection.send(keep_alive_response(
              302, "Found", "", fmt::format("Location: /hop/{}\r\nX-Hop: {}\r\n", left - 1, left))))
        return;
      continue;
    }
    if (target == "/hop/0") {
      connection.send(response(200, "OK", "arrived"));
    } else if (target.starts_with("/bytes/")) {
      // substr(7) skips "/bytes/"; "/bytes/1001" sends 1001 'b' bytes through response(), which
      // also writes the length header.
      connection.send(response(200, "OK", std::string(std::stoul(target.substr(7)), 'b')));
    } else if (target.starts_with("/chunked/")) {
      // No Content-Length is sent, so the client learns the size only while receiving. substr(9)
      // skips "/chunked/", and the N bytes go out as one chunk followed by the terminating
      // zero-length chunk.
      connection.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
      connection.send(chunk(std::string(std::stoul(target.substr(9)), 'c')) + "0\r\n\r\n");
    } else if (target == "/away") {
      // The redirect names elsewhere.test with this server's port, so the client reaches the same
      // server only if its resolve option maps that name to an address.
      connection.send(response(302, "Found", "",
                               fmt::format("Location: http://elsewhere.test:{}/hop/0\r\n", port)));
    } else if (target == "/ftp") {
      // A non-http scheme in Location tests that the client refuses to follow it.
      connection.send(response(302, "Found", "", "Location: ftp://127.0.0.1/file\r\n"));
    } else {
      connection.send(response(404, "Not Found", ""));
    }
    return;
  }
}

TEST(HttpClient, ReplyIsTheFinalResponseWithItsReasonHeadersAndBody) {
  LocalHttpServer server([](HttpConnection& connection) {
    if (!connection.read_request()) return;
    // An interim response whose header must not leak into the reply.
    connection.send("HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n");
    connection.send(
        response(418, "I'm a teapot", "short and stout", "X-One: 1\r\nX-Two: 2\r\nX-One: 3\r\n"));
  });
  for (const Mode mode : both_modes) {
    SCOPED_TRACE(name_of(mode));
    const auto reply = fetch_with(mode, {.url = server.url("/pot")}, {});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 418u);
    EXPECT_EQ(reply->reason, "I'm a teapot");
    EXPECT_EQ(reply->body, "short and stout");
    // Content-Length and Connection come from response() ahead of the extra headers, which keep
    // their order, including both X-One lines.
    EXPECT_EQ(names_of(reply->headers), (std::vector<std::string>{"Content-Length", "Connection",
                                                                  "X-One", "X-Two", "X-One"}));
    // The lookup is case-insensitive and yields the first X-One value, "1", not the later "3".
    EXPECT_EQ(reply->headers.get("x-one"), "1");
  }
}

// For each case, `headers` maps a name to every value the server must have seen. An empty list
// asserts that the header was absent.
TEST(HttpClient, RequestReachesTheServerAsGiven) {
  struct Case {
    const char* name;
    client::RequestSpec request;
    std::optional<std::string> user_agent;
    std::string method;
    std::size_t body_size;
    std::map<std::string, std::vector<std::string>> headers;  // name -> every value the server saw
  };
  const std::string large(2 * 1024 * 1024,
                          'x');  // past the size where curl would ask for 100-continue
  // In "get", a request with no body and no user_agent must not carry Content-Type,
  // Content-Length, User-Agent or Expect. Duplicate X-Extra values and the empty X-Empty value
  // must each arrive as given. A DELETE with a body states its length, a body-less POST sends
  // Content-Length 0, and HEAD checks only the method and target.
  const std::vector<Case> cases = {
      {"get",
       {.method = "GET"},
       {},
       "GET",
       0,
       {{"Content-Type", {}}, {"Content-Length", {}}, {"User-Agent", {}}, {"Expect", {}}}},
      {"post with headers",
       {.method = "POST",
        .headers = {{"Content-Type", "application/json"},
                    {"X-Extra", "one"},
                    {"X-Extra", "two"},
                    {"X-Empty", ""}},
        .body = "{\"a\":1}"},
       "tavra-bridge/0.1",
       "POST",
       7,
       {{"Content-Type", {"application/json"}},
        {"X-Extra", {"one", "two"}},
        {"X-Empty", {""}},
        {"User-Agent", {"tavra-bridge/0.1"}},
        {"Expect", {}}}},
      {"put large body",
       {.method = "PUT", .body = large},
       {},
       "PUT",
       large.size(),
       {{"Expect", {}}, {"Content-Type", {}}}},
      {"delete with body",
       {.method = "DELETE", .body = "gone"},
       {},
       "DELETE",
       4,
       {{"Content-Type", {}}, {"Content-Length", {"4"}}}},
      {"post without body",
       {.method = "POST"},
       {},
       "POST",
       0,
       {{"Content-Type", {}}, {"Content-Length", {"0"}}}},
      {"head", {.method = "HEAD"}, {}, "HEAD", 0, {}},
  };
  // Guards `seen`, which the handler appends to while the test reads the latest entry.
  std::mutex mutex;
  std::vector<SeenRequest> seen;
  LocalHttpServer server([&](HttpConnection& connection) {
    auto request = connection.read_request();
    if (!request) return;
    {
      std::lock_guard lock(mutex);
      seen.push_back(*request);
    }
    connection.send(response(200, "OK", ""));
  });
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    client::RequestSpec request = test.request;
    request.url = server.url("/echo");
    // This test uses only the blocking fetch; user_agent comes from the case and is nullopt when
    // the case leaves it empty.
    const auto reply = client::fetch(request, {.user_agent = test.user_agent});
    ASSERT_TRUE(reply) << reply.error().message;
    std::lock_guard lock(mutex);
    ASSERT_FALSE(seen.empty());
    // The newest recorded request belongs to the fetch just made.
    const SeenRequest& got = seen.back();
    EXPECT_EQ(got.method, test.method);
    EXPECT_EQ(got.target, "/echo");
    EXPECT_EQ(got.body.size(), test.body_size);
    if (test.request.body) {
      // Comparing with == inside EXPECT_TRUE means a mismatch does not print both copies of the 2
      // MiB body.
      EXPECT_TRUE(got.body == *test.request.body);
    }
    // values(name) lists every occurrence of the header, so an expected empty list checks absence.
    for (const auto& [name, values] : test.headers) EXPECT_EQ(got.values(name), values) << name;
  }
}

TEST(HttpClient, MalformedRequestFailsBeforeAnythingIsSent) {
  struct Case {
    client::RequestSpec request;
    std::string message;
  };
  LocalHttpServer server([](HttpConnection& connection) {
    if (connection.read_request()) connection.send(response(200, "OK", ""));
  });
  // Each case breaks one rule: a space in a header name, a CR LF inside a value, or a space inside
  // the method. The expected message is matched exactly.
  const std::vector<Case> cases = {
      {{.headers = {{"Bad Name", "v"}}}, "invalid header name: Bad Name"},
      {{.headers = {{"X-A", "v\r\nX-Injected: 1"}}}, "invalid header value of X-A"},
      {{.method = "GE T"}, "invalid method: GE T"},
  };
  // The Case is taken by value so the server URL can be set on this copy.
  for (Case test : cases) {
    SCOPED_TRACE(test.message);
    test.request.url = server.url("/");
    for (const Mode mode : both_modes) {
      const auto reply = fetch_with(mode, test.request, {});
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().message, test.message);
    }
  }
  // No connection was ever accepted, so validation rejected every case in both modes before
  // connecting.
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpClient, TotalTimeLimitEndsASilentServer) {
  LocalHttpServer server([](HttpConnection& connection) {
    // The handler reads the request and then waits for the client to close, never answering.
    if (connection.read_request()) connection.wait_closed();
  });
  // A 300 ms total limit is the only way this request can end.
  const client::Options options{.timeout = std::chrono::milliseconds(300)};
  for (const Mode mode : both_modes) {
    SCOPED_TRACE(name_of(mode));
    const auto reply = fetch_with(mode, {.url = server.url("/silent")}, options);
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().message.find("timed out"), std::string::npos) << reply.error().message;
  }
  // open_stream is held to the same limit while it waits for the headers.
  const auto stream = run_awaitable(client::open_stream({.url = server.url("/silent")}, options));
  ASSERT_FALSE(stream);
  EXPECT_NE(stream.error().message.find("timed out"), std::string::npos) << stream.error().message;
}

TEST(HttpClient, RedirectsAreFollowedUpToTenHopsAndOnlyToHttp) {
  // Atomic because the handler reads it; it is assigned after construction because the port is
  // known only once the server exists.
  std::atomic<int> port{0};
  LocalHttpServer server([&](HttpConnection& connection) { serve_paths(connection, port); });
  port = server.port();
  for (const Mode mode : both_modes) {
    SCOPED_TRACE(name_of(mode));
    // "/hop/10" needs exactly ten redirects before the 200 answer, which is still within the
    // limit.
    const auto ten = fetch_with(mode, {.url = server.url("/hop/10")}, {});
    ASSERT_TRUE(ten) << ten.error().message;
    EXPECT_EQ(ten->status, 200u);
    EXPECT_EQ(ten->body, "arrived");
    // Only the final response's headers remain.
    EXPECT_FALSE(ten->headers.contains("Location"));
    EXPECT_FALSE(ten->headers.contains("X-Hop"));

    // "/hop/11" needs an eleventh redirect, so the request fails with the redirect-limit message.
    const auto eleven = fetch_with(mode, {.url = server.url("/hop/11")}, {});
    ASSERT_FALSE(eleven);
    EXPECT_NE(eleven.error().message.find("Maximum (10) redirects followed"), std::string::npos)
        << eleven.error().message;

    // With following turned off, the first 302 is returned as the reply, with its reason and
    // Location intact.
    const auto not_followed =
        fetch_with(mode, {.url = server.url("/hop/1")}, {.follow_redirects = false});
    ASSERT_TRUE(not_followed) << not_followed.error().message;
    EXPECT_EQ(not_followed->status, 302u);
    EXPECT_EQ(not_followed->reason, "Found");
    EXPECT_EQ(not_followed->headers.get("Location"), "/hop/0");

    // The Location names an ftp URL, and the failure message must mention the scheme.
    const auto ftp = fetch_with(mode, {.url = server.url("/ftp")}, {});
    ASSERT_FALSE(ftp);
    EXPECT_NE(ftp.error().message.find("ftp"), std::string::npos) << ftp.error().message;
  }
}

TEST(HttpClient, WholeBodyReadsStopAtTheCap) {
  struct Case {
    std::string path;
    bool fits;
  };
  // Exactly 1000 bytes fits the 1000-byte cap and 1001 does not. A 5000-byte chunked body, which
  // has no length to check up front, must also be stopped.
  const std::vector<Case> cases = {
      {"/bytes/1000", true}, {"/bytes/1001", false}, {"/chunked/5000", false}};
  // Port 0 is harmless here because no case reaches "/away".
  LocalHttpServer server([](HttpConnection& connection) { serve_paths(connection, 0); });
  for (const Case& test : cases) {
    for (const Mode mode : both_modes) {
      SCOPED_TRACE(test.path + " " + name_of(mode));
      const auto reply = fetch_with(mode, {.url = server.url(test.path)}, {.max_body = 1000});
      if (test.fits) {
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ(reply->body.size(), 1000u);
      } else {
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().message, "response body larger than 1000 bytes");
        // The error kind separates an oversized body from other failures.
        EXPECT_EQ(reply.error().kind, support::ErrorKind::too_large);
      }
    }
  }
}

TEST(HttpClient, AddressCheckRefusalIsTheError) {
  LocalHttpServer server([](HttpConnection& connection) { serve_paths(connection, 0); });
  // Refuses every address, and the message carries the IP the client was about to use.
  const client::AddressCheck refuse_all = [](const std::string& ip) -> Result<void> {
    return support::fail("blocked: private IP {}", ip);
  };
  for (const Mode mode : both_modes) {
    SCOPED_TRACE(name_of(mode));
    const auto reply =
        fetch_with(mode, {.url = server.url("/hop/0")}, {.address_check = refuse_all});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "blocked: private IP 127.0.0.1");
  }
  const auto stream = run_awaitable(
      client::open_stream({.url = server.url("/hop/0")}, {.address_check = refuse_all}));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message, "blocked: private IP 127.0.0.1");
  // Zero accepted connections show that the check runs before connecting for fetch, fetch_async
  // and open_stream alike.
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpClient, AddressCheckSeesEveryRedirectHop) {
  std::atomic<int> port{0};
  LocalHttpServer server([&](HttpConnection& connection) { serve_paths(connection, port); });
  port = server.port();
  for (const Mode mode : both_modes) {
    SCOPED_TRACE(name_of(mode));
    // The second hop names a host that resolves elsewhere.
    const RecordingCheck away;
    const auto refused =
        fetch_with(mode, {.url = server.url("/away")},
                   {.address_check = away.allowing("127.0.0.1"),
                    .resolve = {fmt::format("elsewhere.test:{}:127.0.0.2", server.port())}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "blocked: 127.0.0.2");
    EXPECT_EQ(away.addresses(), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));

    // Hops to the same server are checked again: no connection is reused.
    const RecordingCheck same;
    const auto allowed = fetch_with(mode, {.url = server.url("/hop/2")},
                                    {.address_check = same.allowing("127.0.0.1")});
    ASSERT_TRUE(allowed) << allowed.error().message;
    // "/hop/2" leads to requests for /hop/2, /hop/1 and /hop/0, so three checks run even though
    // serve_paths keeps the connection open.
    EXPECT_EQ(same.addresses(), (std::vector<std::string>(3, "127.0.0.1")));
  }
}

/// Records the URL of every hop the client asks about; refuses those that contain `refused`.
struct RecordingRedirectCheck {
  // Shared for the same reason as in RecordingCheck: copies of the returned callback log to the
  // same vector that urls() reads.
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();

  client::RedirectCheck refusing(std::string refused) const {
    return [mutex = mutex, seen = seen, refused](const std::string& url) -> Result<void> {
      std::lock_guard lock(*mutex);
      seen->push_back(url);
      // This is a substring test, so refusing("/") refuses any URL that contains a slash.
      if (url.find(refused) != std::string::npos) return support::fail("not here: {}", url);
      return {};
    };
  }
  std::vector<std::string> urls() const {
    std::lock_guard lock(*mutex);
    return *seen;
  }
};

/// A server whose redirects take every form a Location can have; it records each request's
/// target so that a test can compare it with the URL the redirect check was given.
class RedirectingServer {
 public:
  // The chain runs /start, then "/a b/x" (which must be requested as /a%20b/x), then the relative
  // "../c?d=e" (resolving to /c?d=e). Next comes the scheme-relative "//localhost:port/e/", which
  // changes the host, then "f" relative to /e/ (giving /e/f). The handler captures `this` to read
  // server_.port() for the scheme-relative hop.
  RedirectingServer()
      : server_([this](HttpConnection& connection) {
          const auto request = connection.read_request();
          if (!request) return;
          const std::string& path = request->target;
          std::string location;
          if (path == "/start") location = "/a b/x";
          if (path == "/a%20b/x") location = "../c?d=e";
          if (path == "/c?d=e") location = fmt::format("//localhost:{}/e/", server_.port());
          if (path == "/e/") location = "f";
          if (path == "/refused-next") location = "/forbidden";
          // Any target without a Location, including /e/f and /forbidden, ends the chain with 200
          // "end".
          if (location.empty()) {
            connection.send(response(200, "OK", "end"));
            return;
          }
          connection.send(response(302, "Found", "", "Location: " + location + "\r\n"));
        }) {}

  [[nodiscard]] std::string url(std::string_view path) const { return server_.url(path); }
  [[nodiscard]] int port() const { return server_.port(); }
  // The test expects the same five targets again in its second mode, so each call must yield only
  // the requests made since the previous one.
  std::vector<std::string> take_targets() {
    std::vector<std::string> targets;
    for (const auto& request : server_.take_requests()) targets.push_back(request.target);
    return targets;
  }

 private:
  LocalHttpServer server_;
};

TEST(HttpClient, RedirectCheckSeesEachHopAsTheClientRequestsIt) {
  RedirectingServer server;
  const std::string self = fmt::format("http://127.0.0.1:{}", server.port());
  const std::string by_name = fmt::format("http://localhost:{}", server.port());
  // The check must see absolute URLs with the percent-encoding already applied. After the
  // scheme-relative hop, the host becomes localhost.
  const std::vector<std::string> hops = {self + "/a%20b/x", self + "/c?d=e", by_name + "/e/",
                                         by_name + "/e/f"};
  for (const Mode mode : both_modes) {
    SCOPED_TRACE(name_of(mode));
    const RecordingRedirectCheck check;
    const auto reply = fetch_with(mode, {.url = server.url("/start")},
                                  {.redirect_check = check.refusing("/forbidden")});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body, "end");
    // Every hop was judged before it was requested, in the form in which it was requested.
    EXPECT_EQ(check.urls(), hops);
    // /start appears among the server's targets but not among the checked hops, because only
    // redirects are judged.
    EXPECT_EQ(server.take_targets(),
              (std::vector<std::string>{"/start", "/a%20b/x", "/c?d=e", "/e/", "/e/f"}));
  }
}

TEST(HttpClient, RedirectCheckRefusalEndsTheRequestBeforeTheHop) {
  RedirectingServer server;
  // The client prefixes "redirect refused: " to the message returned by the check, and that
  // message names the absolute URL it refused.
  const std::string refusal =
      fmt::format("redirect refused: not here: http://127.0.0.1:{}/forbidden", server.port());
  const RecordingRedirectCheck check;
  const client::Options options{.redirect_check = check.refusing("/forbidden")};
  for (const Mode mode : both_modes) {
    SCOPED_TRACE(name_of(mode));
    const auto reply = fetch_with(mode, {.url = server.url("/refused-next")}, options);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, refusal);
  }
  const auto stream =
      run_awaitable(client::open_stream({.url = server.url("/refused-next")}, options));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message, refusal);
  // Three requests, one each from fetch, fetch_async and open_stream, all to /refused-next;
  // /forbidden was never requested.
  EXPECT_EQ(server.take_targets(), (std::vector<std::string>(3, "/refused-next")));
  // Without following, there is no next hop to judge: the 302 is the answer.
  const auto unfollowed =
      client::fetch({.url = server.url("/refused-next")},
                    {.follow_redirects = false, .redirect_check = check.refusing("/")});
  ASSERT_TRUE(unfollowed) << unfollowed.error().message;
  EXPECT_EQ(unfollowed->status, 302u);
}

// curl reads a time limit of 0 as none: the client must not hand it one.
TEST(HttpClient, ZeroTimeLimitFailsBeforeAnythingIsSent) {
  LocalHttpServer server([](HttpConnection& connection) {
    if (connection.read_request()) connection.send(response(200, "OK", "answered"));
  });
  // Zero milliseconds, as distinct from nullopt, must be rejected.
  const client::Options zero{.timeout = std::chrono::milliseconds(0)};
  const std::string expected(client::zero_time_limit_text);
  for (const Mode mode : both_modes) {
    SCOPED_TRACE(name_of(mode));
    const auto reply = fetch_with(mode, {.url = server.url("/")}, zero);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, expected);
  }
  const auto stream = run_awaitable(client::open_stream({.url = server.url("/")}, zero));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message, expected);
  // Every rejection happened before connecting.
  EXPECT_EQ(server.connections(), 0);
  // No limit at all is said so explicitly.
  const auto unlimited = client::fetch({.url = server.url("/")}, {.timeout = std::nullopt});
  ASSERT_TRUE(unlimited) << unlimited.error().message;
  EXPECT_EQ(unlimited->body, "answered");
}

/// Sets proxy variables for one test and puts the previous environment back.
class ProxyEnvironment {
 public:
  // All eight names are saved if set and then unset, so only the values given to this object take
  // effect.
  explicit ProxyEnvironment(const std::map<std::string, std::string>& values) {
    for (const char* name : names) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Clears everything first and then restores only the saved values, so a variable that was unset
  // before stays unset.
  ~ProxyEnvironment() {
    for (const char* name : names) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  // Lower- and upper-case spellings are both cleared and restored.
  static constexpr const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                          "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::map<std::string, std::string> saved_;
};

/// A port on 127.0.0.1 that refuses connections.
int refused_port() {
  // Binding port 0 on loopback, from the zeroed sockaddr_in, lets the kernel pick a free port.
  // getsockname reads that port back, and the socket is closed, so nothing listens there
  // afterwards.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(HttpClient, ProxyFromTheEnvironmentButNeverForLoopback) {
  LocalHttpServer direct([](HttpConnection& connection) {
    if (connection.read_request()) connection.send(response(200, "OK", "direct"));
  });
  // The proxy answers with its request target, which lets a case confirm the absolute URL the
  // client sent to it. A target ending in "/to-local" is answered with a redirect to the loopback
  // server instead.
  LocalHttpServer proxy([&](HttpConnection& connection) {
    const auto request = connection.read_request();
    if (!request) return;
    if (request->target.ends_with("/to-local"))
      connection.send(
          response(302, "Found", "", fmt::format("Location: {}\r\n", direct.url("/x"))));
    else
      connection.send(response(200, "OK", "via proxy " + request->target));
  });
  // A proxy address that refuses connections: a "direct" body proves the client bypassed it.
  const std::string dead = fmt::format("http://127.0.0.1:{}", refused_port());
  const std::string proxy_url = fmt::format("http://127.0.0.1:{}", proxy.port());
  const std::string named = fmt::format("http://proxied.test:{}/x", direct.port());
  const std::vector<std::string> resolve = {
      fmt::format("proxied.test:{}:127.0.0.1", direct.port())};
  const client::AddressCheck allow_all = [](const std::string&) -> Result<void> { return {}; };

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string url;
    client::Options options;
    std::string body;
  };
  // In order, the cases check that a loopback address ignores http_proxy and that localhost
  // ignores HTTP_PROXY even when no_proxy lists a different host. Upper-case HTTP_PROXY and
  // all_proxy are honoured. A host listed in NO_PROXY goes direct. A redirect from the proxy to
  // loopback leaves the proxy. A request with an address_check goes direct despite http_proxy.
  const std::vector<Case> cases = {
      {"loopback address", {{"http_proxy", dead}}, direct.url("/x"), {}, "direct"},
      {"localhost",
       {{"HTTP_PROXY", dead}, {"no_proxy", "example.org"}},
       fmt::format("http://localhost:{}/x", direct.port()),
       {},
       "direct"},
      {"upper-case variable", {{"HTTP_PROXY", proxy_url}}, named, {}, "via proxy " + named},
      {"all_proxy", {{"all_proxy", proxy_url}}, named, {}, "via proxy " + named},
      {"no_proxy lists the host",
       {{"http_proxy", proxy_url}, {"NO_PROXY", "proxied.test"}},
       named,
       {.resolve = resolve},
       "direct"},
      {"redirect to loopback leaves the proxy",
       {{"http_proxy", proxy_url}, {"no_proxy", "a.example"}},
       fmt::format("http://proxied.test:{}/to-local", direct.port()),
       {},
       "direct"},
      {"checked requests go direct",
       {{"http_proxy", proxy_url}},
       named,
       {.address_check = allow_all, .resolve = resolve},
       "direct"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // The environment is reset at the end of each iteration when this object is destroyed.
    const ProxyEnvironment environment(test.env);
    const auto reply = client::fetch({.url = test.url}, test.options);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body, test.body);
  }
}

TEST(HttpClientStream, HeadersAndPiecesArriveBeforeTheUpstreamFinishes) {
  Signal send_first;
  Signal send_second;
  std::atomic<bool> second_sent{false};
  LocalHttpServer server([&](HttpConnection& connection) {
    if (!connection.read_request()) return;
    connection.send(
        "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: "
        "chunked\r\n\r\n");
    // The body is held back until the test raises the signal, so open_stream must have returned on
    // the headers alone.
    if (!send_first.wait()) return;
    connection.send(chunk("{\"n\":1}\n"));
    if (!send_second.wait()) return;
    second_sent = true;
    connection.send(chunk("{\"n\":2}\n") + "0\r\n\r\n");
  });

  auto opened = run_awaitable(client::open_stream({.url = server.url("/stream")}, {}));
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->status, 200u);
  EXPECT_EQ(opened->reason, "OK");
  EXPECT_EQ(opened->headers.get("Content-Type"), "application/x-ndjson");

  send_first.raise();
  // Eight bytes is the length of the first NDJSON line.
  const auto first = run_awaitable(read_at_least(opened->body, 8));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, "{\"n\":1}\n");
  // The second chunk is still unsent, so the first piece was delivered before the upstream
  // finished.
  EXPECT_FALSE(second_sent);

  send_second.raise();
  const auto rest = read_to_end(opened->body);
  ASSERT_TRUE(rest) << rest.error().message;
  EXPECT_EQ(*rest, "{\"n\":2}\n");
}

TEST(HttpClientStream, EmptyBodyEndsAtOnceAndTruncationIsAnError) {
  LocalHttpServer server([](HttpConnection& connection) {
    const auto request = connection.read_request();
    if (!request) return;
    // /none is a 204 with no length, /zero is a 200 with Content-Length 0, and /cut declares 100
    // bytes but sends only 10.
    if (request->target == "/none") connection.send("HTTP/1.1 204 No Content\r\n\r\n");
    if (request->target == "/zero") connection.send(response(200, "OK", ""));
    if (request->target == "/cut")
      connection.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
  });
  for (const char* path : {"/none", "/zero"}) {
    SCOPED_TRACE(path);
    auto opened = run_awaitable(client::open_stream({.url = server.url(path)}, {}));
    ASSERT_TRUE(opened) << opened.error().message;
    const auto piece = run_awaitable(next_piece(opened->body));
    ASSERT_TRUE(piece) << piece.error().message;
    // In both empty cases, the first next() reports the end of the body at once.
    EXPECT_FALSE(piece->has_value());
  }

  auto cut = run_awaitable(client::open_stream({.url = server.url("/cut")}, {}));
  ASSERT_TRUE(cut) << cut.error().message;
  const auto start = run_awaitable(read_at_least(cut->body, 10));
  ASSERT_TRUE(start) << start.error().message;
  EXPECT_EQ(*start, "0123456789");
  const auto end = run_awaitable(next_piece(cut->body));
  ASSERT_FALSE(end);
  // 100 declared minus 10 received leaves 90, and that shortfall must surface as an error, not as
  // a normal end.
  EXPECT_NE(end.error().message.find("90 bytes remaining"), std::string::npos)
      << end.error().message;
}

// For example, offset 300 gives byte 49. Because 251 does not divide the power-of-two block sizes,
// a block delivered at the wrong offset almost always breaks the pattern.
char pattern_at(std::size_t offset) { return static_cast<char>(offset % 251); }

struct ReadSummary {
  // `total` doubles as the offset of the next expected byte; largest_piece records the biggest
  // single piece.
  std::size_t total = 0;
  std::size_t largest_piece = 0;
  // Once any byte mismatches, this stays false.
  bool pattern_intact = true;

  // Counts the next piece and checks it against the pattern at its place.
  void take(const std::string& data) {
    for (std::size_t i = 0; i < data.size(); ++i)
      if (data[i] != pattern_at(total + i)) pattern_intact = false;
    total += data.size();
    largest_piece = std::max(largest_piece, data.size());
  }
};

// `summary` is taken by value so the count can continue from pieces already read.
boost::asio::awaitable<Result<ReadSummary>> read_pattern(std::shared_ptr<BodyStream> body,
                                                         ReadSummary summary) {
  for (;;) {
    auto piece = co_await body->next();
    if (!piece) co_return std::unexpected(std::move(piece).error());
    if (!*piece) co_return summary;
    summary.take(**piece);
  }
}

TEST(HttpClientStream, SlowReaderHoldsBackTheUpstream) {
  constexpr std::size_t total = 64u * 1024 * 1024;
  constexpr std::size_t block = 64 * 1024;
  std::atomic<std::size_t> sent{0};
  LocalHttpServer server([&](HttpConnection& connection) {
    if (!connection.read_request()) return;
    // A small send buffer on the server means it blocks soon after the client stops reading.
    connection.set_send_buffer(64 * 1024);
    if (!connection.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", total)))
      return;
    std::string data(block, '\0');
    for (std::size_t offset = 0; offset < total; offset += block) {
      for (std::size_t i = 0; i < block; ++i) data[i] = pattern_at(offset + i);
      if (!connection.send(data)) return;
      sent += block;
    }
  });

  auto opened = run_awaitable(client::open_stream({.url = server.url("/big")}, {}));
  ASSERT_TRUE(opened) << opened.error().message;
  const auto first = run_awaitable(next_piece(opened->body));
  ASSERT_TRUE(first && first->has_value());
  ReadSummary summary;
  summary.take(**first);

  // The reader stalls: wait until the upstream stops making progress.
  std::size_t last = sent;
  // Polls for up to 400 × 50 ms = 20 s, stopping early after 10 consecutive polls (500 ms) without
  // progress.
  for (int polls = 0, still = 0; polls < 400 && still < 10; ++polls) {
    std::this_thread::sleep_for(50ms);
    const std::size_t now = sent;
    still = now == last ? still + 1 : 0;
    last = now;
  }
  // With no reader, under 16 MiB of the 64 MiB got out, so the client's buffering is bounded and
  // pushes back on the sender.
  EXPECT_LT(sent.load(), total / 4);

  const auto rest = run_awaitable(read_pattern(opened->body, summary));
  ASSERT_TRUE(rest) << rest.error().message;
  EXPECT_EQ(rest->total, total);
  EXPECT_TRUE(rest->pattern_intact);
  // No single piece exceeds 1 MiB.
  EXPECT_LE(rest->largest_piece, 1024u * 1024);
}

// Reads the pattern body, handing every piece back to the stream the way the server's writer
// does, and now and then stalls so that several pieces pile up behind one receive.
boost::asio::awaitable<Result<ReadSummary>> read_pattern_giving_back(
    std::shared_ptr<BodyStream> body, std::size_t sent) {
  ReadSummary summary;
  // The timer uses the coroutine's own executor, so pauses stall only this reader.
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  for (std::size_t count = 0;; ++count) {
    auto piece = co_await body->next();
    if (!piece) co_return std::unexpected(std::move(piece).error());
    if (!*piece) co_return summary;
    summary.take(**piece);
    // Stops at once if more bytes arrive than the server sent, rather than reading on.
    if (summary.total > sent) co_return support::fail("more bytes than were sent");
    // Hands the piece's string back to the stream for reuse, and it is not touched after the move.
    body->give_back(std::move(**piece));
    // Pauses 2 ms after reads 3, 10, 17 and so on, so data piles up behind one receive.
    if (count % 7 == 3) {
      pause.expires_after(2ms);
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
  }
}

TEST(HttpClientStream, PiecesOfEverySizeArriveWholeThroughRecycledBuffers) {
  // Single bytes, odd sizes, and blocks larger than one receive, sent with short gaps so that
  // some arrive alone and some together.
  const std::vector<std::size_t> sizes = {1,         7, 4096,   1,      65536, 300'000, 13,
                                          1'000'000, 2, 131072, 131073, 5,     250'000};
  std::size_t total = 0;
  // Each round sums to 1,881,806 bytes, so three rounds make total 5,645,418.
  for (int round = 0; round < 3; ++round)
    for (const std::size_t size : sizes) total += size;
  LocalHttpServer server([&](HttpConnection& connection) {
    if (!connection.read_request()) return;
    if (!connection.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", total)))
      return;
    std::size_t offset = 0;
    for (int round = 0; round < 3; ++round)
      for (const std::size_t size : sizes) {
        std::string data(size, '\0');
        for (std::size_t i = 0; i < size; ++i) data[i] = pattern_at(offset + i);
        if (!connection.send(data)) return;
        offset += size;
        // A short gap after each piece under 100 bytes (1, 7, 13, 2, 5) tends to make those pieces
        // arrive on their own.
        if (size < 100) std::this_thread::sleep_for(1ms);
      }
  });

  auto opened = run_awaitable(client::open_stream({.url = server.url("/mixed")}, {}));
  ASSERT_TRUE(opened) << opened.error().message;
  const auto read = run_awaitable(read_pattern_giving_back(opened->body, total));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->total, total);
  EXPECT_TRUE(read->pattern_intact);
  // What the stream hands over at once is bounded by what it may hold.
  EXPECT_LE(read->largest_piece, 256u * 1024);
}

TEST(HttpClientStream, DroppingTheStreamClosesTheUpstreamConnection) {
  // In the busy case, the server sends until a send fails. In the waiting case, it sends one chunk
  // and then waits for the close. Either way `closed` is raised only once the connection is gone.
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "upstream keeps sending" : "upstream waits");
    Signal closed;
    LocalHttpServer server([&](HttpConnection& connection) {
      if (!connection.read_request()) return;
      connection.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      if (busy) {
        const std::string piece = chunk(std::string(64 * 1024, 'z'));
        while (connection.send(piece)) {
        }
      } else {
        connection.send(chunk("first"));
        connection.wait_closed();
      }
      closed.raise();
    });
    auto opened = run_awaitable(client::open_stream({.url = server.url("/endless")}, {}));
    ASSERT_TRUE(opened) << opened.error().message;
    const auto piece = run_awaitable(next_piece(opened->body));
    ASSERT_TRUE(piece && piece->has_value());
    // Releases the test's reference to the body stream; the upstream connection must then close,
    // which `closed` confirms.
    opened->body.reset();
    EXPECT_TRUE(closed.wait());
  }
}

boost::asio::awaitable<std::size_t> next_or_timer(std::shared_ptr<BodyStream> body) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 100ms);
  // The || operator races next() against the 100 ms timer and cancels the loser. Index 0 means the
  // body produced a result first, and 1 means the timer fired.
  const auto winner = co_await (body->next() || timer.async_wait(boost::asio::use_awaitable));
  co_return winner.index();
}

TEST(HttpClientStream, CancelledReadLeavesTheStreamUsable) {
  Signal send_piece;
  LocalHttpServer server([&](HttpConnection& connection) {
    if (!connection.read_request()) return;
    connection.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    if (send_piece.wait()) connection.send(chunk("late") + "0\r\n\r\n");
  });
  auto opened = run_awaitable(client::open_stream({.url = server.url("/quiet")}, {}));
  ASSERT_TRUE(opened) << opened.error().message;
  // Nothing arrives until the signal, so the timer wins and the read is cancelled.
  EXPECT_EQ(run_awaitable(next_or_timer(opened->body)), 1u);
  send_piece.raise();
  // After the cancelled read, the same stream still delivers the late chunk and then ends.
  const auto rest = read_to_end(opened->body);
  ASSERT_TRUE(rest) << rest.error().message;
  EXPECT_EQ(*rest, "late");
}

TEST(HttpClient, AsyncFetchesRunSideBySideOnOneThread) {
  Signal b_arrived;
  LocalHttpServer server([&](HttpConnection& connection) {
    const auto request = connection.read_request();
    if (!request) return;
    if (request->target == "/b") {
      b_arrived.raise();
      connection.send(response(200, "OK", "b"));
    } else {
      // Answers only once the other request got here, which needs a worker that did not block.
      connection.send(response(200, "OK", b_arrived.wait() ? "a after b" : "a alone"));
    }
  });
  boost::asio::io_context context;
  // use_future lets the results be read after context.run() returns, which happens once both
  // coroutines complete.
  auto a = boost::asio::co_spawn(context, client::fetch_async({.url = server.url("/a")}, {}),
                                 boost::asio::use_future);
  auto b = boost::asio::co_spawn(context, client::fetch_async({.url = server.url("/b")}, {}),
                                 boost::asio::use_future);
  context.run();
  const auto reply_a = a.get();
  const auto reply_b = b.get();
  ASSERT_TRUE(reply_a) << reply_a.error().message;
  ASSERT_TRUE(reply_b) << reply_b.error().message;
  EXPECT_EQ(reply_a->body, "a after b");
  EXPECT_EQ(reply_b->body, "b");
}

/// Fetches `url`; `alive` lives exactly as long as the coroutine's frame.
boost::asio::awaitable<void> fetch_holding([[maybe_unused]] std::shared_ptr<int> alive,
                                           std::string url) {
  client::RequestSpec request{.url = std::move(url)};
  auto fetching = client::fetch_async(std::move(request), client::Options{});
  co_await std::move(fetching);
}

// A context stopped and destroyed while a fetch waits (the bridge's shutdown) takes the waiting
// coroutine with it and cancels its transfer: a reply that comes later has nowhere to go.
TEST(HttpClient, ContextGoingAwayEndsAPendingFetch) {
  Signal arrived, answer, closed;
  LocalHttpServer server([&](HttpConnection& connection) {
    if (!connection.read_request()) return;
    arrived.raise();
    if (answer.wait()) connection.send(response(200, "OK", "late"));
    connection.wait_closed();
    closed.raise();
  });
  auto alive = std::make_shared<int>(0);
  // Watches the frame's lifetime without keeping the int alive.
  const std::weak_ptr<int> frame = alive;
  {
    boost::asio::io_context context;
    // Moving `alive` in leaves the coroutine frame as the only owner.
    boost::asio::co_spawn(context, fetch_holding(std::move(alive), server.url("/slow")),
                          boost::asio::detached);
    std::thread runner([&context] { context.run(); });
    const bool got_there = arrived.wait();
    // Stops the context while the fetch is still waiting; the context is destroyed at the end of
    // this block.
    context.stop();
    runner.join();
    ASSERT_TRUE(got_there);
  }
  // The pending coroutine's frame was destroyed along with the context.
  EXPECT_TRUE(frame.expired());
  answer.raise();
  // After the late answer is allowed, the server must still see the client close the connection.
  EXPECT_TRUE(closed.wait());
}

}  // namespace
