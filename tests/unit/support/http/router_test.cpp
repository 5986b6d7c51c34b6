// Routing on the neutral request: which handler a method and path reach, with what captures,
// and the answers of the router itself (404, 405, 400 for a capture that is not UTF-8).

#include "support/http/router.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <stdexcept>
#include <string>

namespace support::http {
namespace {

namespace asio = boost::asio;

// Answers with its name and the captures it was given, "name a=1 b=2".
asio::awaitable<Response> named(std::string name, Request request) {
  for (const auto& [key, value] : request.params) name += " " + key + "=" + value;
  co_return Response::text(200, std::move(name));
}

Handler answers(std::string name) {
  return [name](Request request) { return named(name, std::move(request)); };
}

Response run(asio::awaitable<Response> work) {
  asio::io_context io;
  auto answer = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return answer.get();
}

Response handle(const Router& router, std::string method, std::string path) {
  Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  return run(router.handle(std::move(request)));
}

std::string body(const Response& response) { return std::get<std::string>(response.body); }

TEST(Router, MatchesCapturesAndMethods) {
  Router router;
  router.get("/health", nullptr).post("/cmd/:name", nullptr);
  std::map<std::string, std::string, std::less<>> params;
  EXPECT_EQ(router.match("GET", "/health", params).kind, Router::MatchKind::found);
  EXPECT_EQ(router.match("HEAD", "/health", params).kind, Router::MatchKind::found);
  EXPECT_EQ(router.match("POST", "/health", params).kind, Router::MatchKind::method_not_allowed);
  EXPECT_EQ(router.match("GET", "/cmd/x", params).kind, Router::MatchKind::method_not_allowed);
  EXPECT_EQ(router.match("GET", "/nothing", params).kind, Router::MatchKind::not_found);
  EXPECT_EQ(router.match("POST", "/cmd/", params).kind, Router::MatchKind::not_found);
  EXPECT_EQ(router.match("POST", "/cmd/a/b", params).kind, Router::MatchKind::not_found);
  ASSERT_EQ(router.match("POST", "/cmd/fs%5Fread", params).kind, Router::MatchKind::found);
  EXPECT_EQ(params["name"], "fs_read");
  auto bad = router.match("POST", "/cmd/%ff", params);
  EXPECT_EQ(bad.kind, Router::MatchKind::bad_path);
  EXPECT_EQ(bad.error, "Invalid URL: Invalid UTF-8 in `name`");
}

TEST(Router, AnswersForMethodsPathsAndCaptures) {
  Router router;
  router.get("/", answers("root"))
      .get("/health", answers("health"))
      .get("/health", answers("second health"))
      .get("/cmd/list", answers("list"))
      .post("/cmd/:name", answers("cmd"))
      .get("/files/:a/:b", answers("files"));
  struct Case {
    const char* method;
    const char* path;
    unsigned status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/", 200, "root"},
      {"GET", "/health", 200, "health"},  // the first of two routes for the same path wins
      {"HEAD", "/health", 200, "health"},
      {"POST", "/health", 405, ""},
      {"GET", "/health/", 404, ""},
      {"GET", "/nothing", 404, ""},
      {"POST", "/cmd/run", 200, "cmd name=run"},
      {"GET", "/cmd/run", 405, ""},
      {"HEAD", "/cmd/run", 405, ""},
      {"POST", "/cmd/", 404, ""},  // a capture is never empty
      {"GET", "/cmd/list", 200, "list"},
      {"POST", "/cmd/list", 200, "cmd name=list"},  // another method reaches the capture route
      {"POST", "/cmd/a%20b", 200, "cmd name=a b"},
      {"POST", "/cmd/%2F%2e", 200, "cmd name=/."},
      {"POST", "/cmd/%zz%4", 200, "cmd name=%zz%4"},  // not an escape: kept as it stands
      {"POST", "/cmd/%C3%A9", 200, "cmd name=\xC3\xA9"},
      {"POST", "/cmd/%FF", 400, "Invalid URL: Invalid UTF-8 in `name`"},
      {"GET", "/files/x/%FF", 400, "Invalid URL: Invalid UTF-8 in `b`"},
      {"GET", "/files/x/y", 200, "files a=x b=y"},
      {"GET", "/files/x/y/", 404, ""},  // one segment more, empty
      {"GET", "/files//y", 404, ""},
      {"GET", "/files/x/", 404, ""},
      {"GET", "//", 404, ""},
      {"GET", "/files/%2F/%2F%2F", 200, "files a=/ b=//"},
  };
  for (const auto& c : cases) {
    const Response response = handle(router, c.method, c.path);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(body(response), c.body) << c.method << " " << c.path;
  }
}

// Start-up's shape: a group behind a guard (the token check), merged with open routes.
TEST(Router, GuardChecksOnlyItsOwnGroup) {
  Router guarded;
  guarded.post("/cmd/:name", answers("cmd"));
  guarded.merge(Router().get("/proxy", answers("proxy")));
  guarded.guard([](Request& request) -> std::optional<Response> {
    if (!request.headers.get("authorization")) return Response::empty(401);
    return std::nullopt;
  });
  Router router;
  router.merge(std::move(guarded));
  router.get("/health", answers("health"));

  EXPECT_EQ(handle(router, "POST", "/cmd/x").status, 401u);
  EXPECT_EQ(handle(router, "GET", "/proxy").status, 401u);
  EXPECT_EQ(body(handle(router, "GET", "/health")), "health");
  Request allowed;
  allowed.method = "POST";
  allowed.path = "/cmd/x";
  allowed.headers.add("Authorization", "Bearer t");

  // The same guards, and routing's own answers, judge a head alone; a GET route takes no body.
  using Kind = HeadVerdict::Kind;
  const struct {
    const char* method;
    const char* path;
    bool authorized;
    Kind kind;
    unsigned status;  // of the answer given on the head
  } heads[] = {
      {"POST", "/cmd/x", true, Kind::read_body, 0},
      {"POST", "/cmd/x", false, Kind::answered, 401},
      {"GET", "/proxy", false, Kind::answered, 401},
      {"GET", "/proxy", true, Kind::skip_body, 0},
      {"GET", "/health", false, Kind::skip_body, 0},
      {"HEAD", "/health", false, Kind::skip_body, 0},
      {"GET", "/cmd/x", true, Kind::answered, 405},
      {"POST", "/nowhere", true, Kind::answered, 404},
      {"POST", "/cmd/%FF", true, Kind::answered, 400},
  };
  for (const auto& head : heads) {
    Request request;
    request.method = head.method;
    request.path = head.path;
    if (head.authorized) request.headers.add("Authorization", "Bearer t");
    const HeadVerdict verdict = router.judge_head(request);
    EXPECT_EQ(verdict.kind, head.kind) << head.method << " " << head.path;
    EXPECT_EQ(verdict.answer.has_value(), head.kind == Kind::answered);
    EXPECT_EQ(verdict.answer ? verdict.answer->status : 0u, head.status) << head.path;
  }
  EXPECT_EQ(body(run(router.handle(std::move(allowed)))), "cmd name=x");
}

// A guard that let a head through is not asked again when the whole request is handled (a token
// is verified once), and what it attached reaches the handler; a request not judged on its head
// is judged when handled.
TEST(Router, GuardsThatPassedOnTheHeadRunOnce) {
  int asked = 0;
  Router router;
  router.post("/cmd/:name", [](Request request) -> asio::awaitable<Response> {
    co_return Response::text(200, request.claims ? "claims" : "none");
  });
  router.guard([&asked](Request& request) -> std::optional<Response> {
    ++asked;
    request.claims = std::make_shared<int>(1);
    return std::nullopt;
  });
  Request request;
  request.method = "POST";
  request.path = "/cmd/x";
  EXPECT_EQ(router.judge_head(request).kind, HeadVerdict::Kind::read_body);
  EXPECT_EQ(body(run(router.handle(std::move(request)))), "claims");
  EXPECT_EQ(asked, 1);

  Request unjudged;
  unjudged.method = "POST";
  unjudged.path = "/cmd/x";
  EXPECT_EQ(body(run(router.handle(std::move(unjudged)))), "claims");
  EXPECT_EQ(asked, 2);
}

asio::awaitable<Response> throws_inside(Request) {
  throw std::runtime_error("broken");
  co_return Response::empty(200);
}

TEST(Router, HandlerThatThrowsGetsA500) {
  const std::pair<const char*, Handler> handlers[] = {
      {"throws before its coroutine starts",
       [](Request) -> asio::awaitable<Response> { throw std::runtime_error("broken"); }},
      {"throws inside its coroutine", throws_inside},
  };
  for (const auto& [name, handler] : handlers) {
    const Response response =
        run(answer_or_internal_error(std::make_shared<const Handler>(handler), Request{}));
    EXPECT_EQ(response.status, 500u) << name;
    EXPECT_EQ(body(response), "internal error") << name;
  }
  const Response fine =
      run(answer_or_internal_error(std::make_shared<const Handler>(answers("fine")), Request{}));
  EXPECT_EQ(body(fine), "fine");
}

}  // namespace
}  // namespace support::http
