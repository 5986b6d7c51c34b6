// The server's connection loop over a real socket: which bytes become requests that a handler
// sees, how many answers a connection gets, and how it ends. A handler records every request it
// is given; after an answer that is the connection's last, none may follow, whatever the client
// sent after it (pipelined requests, the unread rest of a body).

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/http/router.h"
#include "support/http/server.h"

namespace support::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the handler saw of one request.
struct Seen {
  std::string path;
  bool too_large = false;
  bool failed = false;
  std::string body;
};

struct Journal {
  std::mutex mutex;
  std::vector<Seen> seen;

  std::vector<Seen> take() {
    std::lock_guard lock(mutex);
    return std::exchange(seen, {});
  }
};

// Answers every request with 200 and the path it was given; "/deny" answers 403 the way the
// gate refuses a foreign page, before looking at the body; "/throw" fails the way a handler with
// a bug would.
asio::awaitable<Response> record(std::shared_ptr<Journal> journal, Request request) {
  {
    std::lock_guard lock(journal->mutex);
    journal->seen.push_back(
        {request.path, request.body_too_large, request.body_error.has_value(), request.body});
  }
  if (request.path == "/deny") co_return Response::empty(403);
  if (request.path == "/throw") throw std::runtime_error("a handler with a bug");
  co_return Response::text(200, request.path);
}

class LoopServer {
 public:
  explicit LoopServer(ServerLimits limits) : LoopServer(limits, nullptr) {}
  /// With `app`, the server runs it in place of the recording handler.
  LoopServer(ServerLimits limits, Handler app, HeadJudge on_head = {}) {
    auto listener = bind_listener(context_.get_executor(), "127.0.0.1", 0);
    if (!listener) throw std::runtime_error(listener.error().message);
    port_ = listener->local_endpoint().port();
    auto journal = journal_;
    if (!app) app = [journal](Request request) { return record(journal, std::move(request)); };
    server_ = std::make_shared<Server>(std::move(app), limits, std::move(on_head));
    asio::co_spawn(context_, server_->serve(std::move(*listener)), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  ~LoopServer() {
    context_.stop();
    thread_.join();
  }

  [[nodiscard]] unsigned short port() const { return port_; }
  Journal& journal() { return *journal_; }

 private:
  asio::io_context context_;
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::shared_ptr<Server> server_;
  unsigned short port_ = 0;
  std::thread thread_;
};

struct Exchange {
  std::string received;
  bool reset = false;        // the connection ended with a reset instead of a clean end
  bool send_failed = false;  // the server stopped taking bytes before all were sent
  bool timed_out = false;    // the server neither closed nor answered in time
};

// A connection to the server on `port`, whose sends and receives give up after 10 s; with
// `receive_buffer`, its receive buffer is held to that size. -1 when it cannot connect.
int connect_to(unsigned short port, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{
      .sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `bytes` in pieces of at most `piece` bytes, optionally ends the sending side, then reads
// until the server ends the connection.
Exchange exchange(unsigned short port, const std::string& bytes, bool end_sending,
                  std::size_t piece = 1 << 20) {
  Exchange out;
  const int fd = connect_to(port);
  if (fd < 0) {
    out.reset = true;
    return out;
  }
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n =
        ::send(fd, bytes.data() + at, std::min(piece, bytes.size() - at), MSG_NOSIGNAL);
    if (n <= 0) {  // what the server answered may still be there to read
      out.send_failed = true;
      break;
    }
    at += static_cast<std::size_t>(n);
  }
  if (end_sending) ::shutdown(fd, SHUT_WR);
  char buffer[65536];
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      out.received.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) out.timed_out = true;
    if (n < 0 && errno == ECONNRESET) out.reset = true;
    break;
  }
  ::close(fd);
  return out;
}

// The status codes of the answers in `received`, which must be whole answers only.
std::vector<unsigned> statuses(std::string_view received) {
  std::vector<unsigned> out;
  while (!received.empty()) {
    const std::size_t end = received.find("\r\n\r\n");
    if (end == received.npos || !received.starts_with("HTTP/1.")) {
      out.push_back(0);  // something that is not an answer
      return out;
    }
    const std::string_view head = received.substr(0, end);
    out.push_back(static_cast<unsigned>(std::stoul(std::string(head.substr(9, 3)))));
    std::size_t length = 0;
    if (auto at = head.find("Content-Length: "); at != head.npos)
      length = std::stoul(std::string(head.substr(at + 16, head.find("\r\n", at) - at - 16)));
    received.remove_prefix(std::min(received.size(), end + 4 + length));
  }
  return out;
}

std::vector<std::string> paths(const std::vector<Seen>& seen) {
  std::vector<std::string> out;
  for (const auto& request : seen) out.push_back(request.path);
  return out;
}

constexpr std::size_t small_limit = 1024;

ServerLimits test_limits() {
  ServerLimits limits;
  limits.body_limit = small_limit;
  limits.linger_quiet = 500ms;
  limits.linger_time = 5s;
  return limits;
}

std::string request(std::string_view path, std::string_view fields = "", std::string_view body = "",
                    std::string_view version = "1.1") {
  return fmt::format("POST {} HTTP/{}\r\nHost: h\r\n{}Content-Length: {}\r\n\r\n{}", path, version,
                     fields, body.size(), body);
}

std::string chunked(std::string_view path, std::string_view body) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
      path, body.size(), body);
}

// A body over the limit that begins with a complete request of its own.
std::string carrying(std::string_view inner, std::size_t size = small_limit + 1) {
  std::string body(inner);
  body.resize(std::max(size, body.size()), ' ');
  return body;
}

TEST(ServerConnection, AnswerMarkedLastEndsTheConnection) {
  LoopServer server(test_limits());
  const std::string smuggled = request("/smuggled");
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> handled;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"over-long body by length",
       request("/first", "", carrying(smuggled)) + smuggled,
       {"/first"},
       200},
      {"over-long body by chunks",
       chunked("/first", carrying(smuggled)) + smuggled,
       {"/first"},
       200},
      {"refused before its over-long body",
       request("/deny", "", carrying(smuggled)) + smuggled,
       {"/deny"},
       403},
      {"client asked to close",
       request("/first", "Connection: close\r\n") + smuggled,
       {"/first"},
       200},
      {"HTTP/1.0", request("/first", "", "", "1.0") + smuggled, {"/first"}, 200},
      {"HTTP/1.0 keep-alive, then close",
       request("/first", "Connection: keep-alive\r\n", "", "1.0") +
           request("/second", "Connection: close\r\n") + smuggled,
       {"/first", "/second"},
       200},
  };
  for (const auto& c : cases) {
    for (bool end_sending : {true, false}) {
      const Exchange got = exchange(server.port(), c.bytes, end_sending);
      const auto seen = server.journal().take();
      EXPECT_EQ(paths(seen), c.handled) << c.name;
      EXPECT_EQ(statuses(got.received), std::vector<unsigned>(c.handled.size(), c.status))
          << c.name;
      EXPECT_FALSE(got.reset) << c.name;
      EXPECT_FALSE(got.timed_out) << c.name << ": the connection stayed open";
    }
  }
}

TEST(ServerConnection, BodyCutShortIsHandedOnFlaggedAndEndsTheConnection) {
  LoopServer server(test_limits());
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"by length", "POST /first HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n{\"path\":"},
      {"by chunks",
       "POST /first HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n{\"path\":"},
  };
  for (const auto& c : cases) {
    const Exchange got = exchange(server.port(), c.bytes, true);
    const auto seen = server.journal().take();
    ASSERT_EQ(paths(seen), std::vector<std::string>{"/first"}) << c.name;
    EXPECT_TRUE(seen[0].failed) << c.name;
    EXPECT_EQ(seen[0].body, "") << c.name;
    EXPECT_EQ(statuses(got.received), std::vector<unsigned>{200}) << c.name;
    EXPECT_FALSE(got.reset) << c.name;
  }
}

TEST(ServerConnection, BrokenChunkIsABadRequestAndNothingAfterItRuns) {
  LoopServer server(test_limits());
  const Exchange got = exchange(
      server.port(),
      "POST /first HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + request("/x"),
      true);
  EXPECT_TRUE(server.journal().take().empty());
  EXPECT_EQ(statuses(got.received), std::vector<unsigned>{400});
  EXPECT_FALSE(got.reset);
}

TEST(ServerConnection, KeepAlivePipelineIsAnsweredInOrderAndStaysOpen) {
  LoopServer server(test_limits());
  const std::string bytes = request("/a", "", "x") + chunked("/b", "yz") +
                            request("/c", "", std::string(small_limit, 'q'));
  const Exchange got = exchange(server.port(), bytes, true);
  const auto seen = server.journal().take();
  EXPECT_EQ(paths(seen), (std::vector<std::string>{"/a", "/b", "/c"}));
  EXPECT_EQ(seen[1].body, "yz");
  EXPECT_EQ(statuses(got.received), (std::vector<unsigned>{200, 200, 200}));
}

TEST(ServerConnection, HandlerThatThrowsGetsA500AndTheConnectionGoesOn) {
  LoopServer server(test_limits());
  const Exchange got = exchange(server.port(), request("/throw") + request("/after"), true);
  EXPECT_EQ(paths(server.journal().take()), (std::vector<std::string>{"/throw", "/after"}));
  EXPECT_EQ(statuses(got.received), (std::vector<unsigned>{500, 200}));
  EXPECT_NE(got.received.find("\r\n\r\ninternal error"), std::string::npos) << got.received;
}

TEST(ServerConnection, ClientStillSendingAnOverLongBodyGetsItsAnswer) {
  // No Expect: 100-continue, as browsers send it: the answer comes while the body is still
  // arriving, and closing at once would meet the rest of it with a reset.
  ServerLimits limits = test_limits();
  limits.body_limit = 2'097'152;
  LoopServer server(limits);
  const std::string upload = request("/deny", "", std::string(3'000'000, 'u'));
  for (int round = 0; round < 20; ++round) {
    const Exchange got = exchange(server.port(), upload, false, 64 * 1024);
    EXPECT_EQ(statuses(got.received), std::vector<unsigned>{403}) << "round " << round;
    EXPECT_FALSE(got.reset) << "round " << round;
    EXPECT_FALSE(got.send_failed) << "round " << round << ": a browser would show a network error";
  }
  EXPECT_EQ(server.journal().take().size(), 20u);
}

// Answers of several shapes, chosen by path, for the wire-bytes test.
asio::awaitable<Response> shaped(Request request) {
  if (request.path == "/text") {
    Response response = Response::text(200, "hello");
    response.headers.add("x-b", "2");
    response.headers.add("X-A", "1");
    response.headers.add("x-b", "3");
    co_return response;
  }
  if (request.path == "/json") co_return Response::json_text(201, R"({"a":1})");
  if (request.path == "/blank") {
    Response response = Response::empty(200);
    response.body = std::string();
    response.headers.add("access-control-allow-origin", "*");
    co_return response;
  }
  if (request.path == "/unsafe") {
    Response response = Response::text(502, "x");
    response.headers.add("x-upstream", std::string("a\r\nb\0c", 7));
    co_return response;
  }
  if (request.path == "/odd") co_return Response::text(299, "");
  // Statuses a status line cannot carry in three digits, the way a handler with a bug gives them.
  if (request.path == "/four-digits") co_return Response::text(1000, "x");
  if (request.path == "/two-digits") co_return Response::empty(99);
  co_return Response::empty(404);
}

// The exact bytes of whole answers: the status line, every header in the handler's order (a
// second field of a name right after the first) with the framing headers after them, and the body,
// for each way a request asks for its answer. Pipelined on one connection, each request gets its
// own answer, in order.
// The answers of `received` with each Date field's value ("Sun, 06 Nov 1994 08:49:37 GMT", the
// current second) written as "<date>", so that the rest can be compared byte for byte.
std::string with_dates_hidden(std::string received) {
  const std::string field = "\r\nDate: ";
  for (std::size_t at = received.find(field); at != received.npos;
       at = received.find(field, at + 1)) {
    const std::size_t value = at + field.size();
    const std::size_t end = received.find("\r\n", value);
    const std::string_view text = std::string_view(received).substr(value, end - value);
    if (text.size() != 29 || !text.ends_with(" GMT") || text[3] != ',') continue;
    received.replace(value, end - value, "<date>");
  }
  return received;
}

// The answers as written with a Date field first after each status line.
std::string dated(std::string answers) {
  for (std::size_t at = answers.find("HTTP/1."); at != answers.npos;
       at = answers.find("HTTP/1.", at + 1)) {
    const std::size_t line_end = answers.find("\r\n", at) + 2;
    answers.insert(line_end, "Date: <date>\r\n");
  }
  return answers;
}

// A whole answer larger than a socket takes at once, asked for by a client that then reads
// nothing: once a slice of it has waited past the idle limit the connection is closed, so the
// client finds less than the answer when it reads at last. A small answer needs no such limit.
TEST(ServerConnection, AWholeAnswerNobodyTakesIsCutAfterTheIdleLimit) {
  constexpr std::size_t answer_size = 64 * 1024 * 1024;
  ServerLimits limits = test_limits();
  limits.idle_timeout = 1s;
  LoopServer server(limits, [](Request) -> asio::awaitable<Response> {
    co_return Response::text(200, std::string(answer_size, 'x'));
  });
  const int fd = connect_to(server.port(), 64 * 1024);
  ASSERT_GE(fd, 0);
  const std::string ask = "GET /big HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
  std::this_thread::sleep_for(3s);
  std::size_t received = 0;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    received += static_cast<std::size_t>(n);
  ::close(fd);
  EXPECT_GT(received, 0u);
  EXPECT_LT(received, answer_size);
}

// A request whose body comes after its head is judged on the head once: its guard is not asked
// again when the request is handled, and what the guard attached reaches the handler.
TEST(ServerConnection, AHeadJudgedBeforeItsBodyKeepsItsGuardsVerdict) {
  auto asked = std::make_shared<std::atomic<int>>(0);
  auto router = std::make_shared<Router>();
  router->post("/cmd/:name", [](Request request) -> asio::awaitable<Response> {
    co_return Response::text(200, request.claims ? "claims " + request.body : "none");
  });
  router->guard([asked](Request& request) -> std::optional<Response> {
    ++*asked;
    request.claims = std::make_shared<int>(1);
    return std::nullopt;
  });
  LoopServer server(
      test_limits(), [router](Request request) { return router->handle(std::move(request)); },
      [router](Request& head) { return router->judge_head(head); });
  const int fd = connect_to(server.port());
  ASSERT_GE(fd, 0);
  const std::string head =
      "POST /cmd/x HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 4\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::this_thread::sleep_for(200ms);  // the head is judged alone
  ASSERT_EQ(::send(fd, "body", 4, MSG_NOSIGNAL), 4);
  std::string received;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    received.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_TRUE(received.ends_with("\r\n\r\nclaims body")) << received;
  EXPECT_EQ(asked->load(), 1);
}

// A request's bytes: its line, a Host and the fields given.
std::string get(std::string_view method, std::string_view path, std::string_view version,
                std::string_view fields = "") {
  return fmt::format("{} {} HTTP/{}\r\nHost: h\r\n{}\r\n", method, path, version, fields);
}

TEST(ServerConnection, WholeAnswersHaveTheirExactBytes) {
  LoopServer server(test_limits(), [](Request request) { return shaped(std::move(request)); });
  struct Case {
    const char* name;
    std::string bytes;
    std::string answers;
  };
  const std::vector<Case> cases = {
      {"keep-alive pipeline of every shape",
       get("GET", "/text", "1.1") + get("GET", "/json", "1.1") + get("GET", "/blank", "1.1") +
           get("GET", "/missing", "1.1") + get("GET", "/unsafe", "1.1") +
           get("GET", "/odd", "1.1") + get("HEAD", "/text", "1.1") +
           get("GET", "/text", "1.1", "Connection: close\r\n"),
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\nx-b: 2\r\nx-b: 3\r\n"
       "X-A: 1\r\nContent-Length: 5\r\n\r\nhello"
       "HTTP/1.1 201 Created\r\ncontent-type: application/json\r\nContent-Length: 7\r\n\r\n"
       "{\"a\":1}"
       "HTTP/1.1 200 OK\r\naccess-control-allow-origin: *\r\nContent-Length: 0\r\n\r\n"
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
       "HTTP/1.1 502 Bad Gateway\r\ncontent-type: text/plain; charset=utf-8\r\n"
       "x-upstream: abc\r\nContent-Length: 1\r\n\r\nx"
       "HTTP/1.1 299 <unknown-status>\r\ncontent-type: text/plain; charset=utf-8\r\n"
       "Content-Length: 0\r\n\r\n"
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\nx-b: 2\r\nx-b: 3\r\n"
       "X-A: 1\r\nContent-Length: 5\r\n\r\n"
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\nx-b: 2\r\nx-b: 3\r\n"
       "X-A: 1\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello"},
      {"statuses without three digits are a handler's 500",
       get("GET", "/four-digits", "1.1") + get("HEAD", "/two-digits", "1.1") +
           get("GET", "/two-digits", "1.1", "Connection: close\r\n"),
       "HTTP/1.1 500 Internal Server Error\r\ncontent-type: text/plain; charset=utf-8\r\n"
       "Content-Length: 14\r\n\r\ninternal error"
       "HTTP/1.1 500 Internal Server Error\r\ncontent-type: text/plain; charset=utf-8\r\n"
       "Content-Length: 14\r\n\r\n"
       "HTTP/1.1 500 Internal Server Error\r\ncontent-type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\nContent-Length: 14\r\n\r\ninternal error"},
      {"HTTP/1.0", get("GET", "/json", "1.0"),
       "HTTP/1.0 201 Created\r\ncontent-type: application/json\r\nContent-Length: 7\r\n\r\n"
       "{\"a\":1}"},
      {"HTTP/1.0 keep-alive, then HEAD",
       get("GET", "/json", "1.0", "Connection: keep-alive\r\n") + get("HEAD", "/json", "1.0"),
       "HTTP/1.0 201 Created\r\ncontent-type: application/json\r\nConnection: keep-alive\r\n"
       "Content-Length: 7\r\n\r\n{\"a\":1}"
       "HTTP/1.0 201 Created\r\ncontent-type: application/json\r\nContent-Length: 7\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const Exchange got = exchange(server.port(), c.bytes, true);
    EXPECT_EQ(with_dates_hidden(got.received), dated(c.answers)) << c.name;
    EXPECT_FALSE(got.reset) << c.name;
  }
}

// A streamed body that hands out its pieces in turn (a failure where a piece is missing), then
// ends.
class Pieces final : public BodyStream {
 public:
  explicit Pieces(std::vector<std::optional<std::string>> pieces) : pieces_(std::move(pieces)) {}
  asio::awaitable<Result<std::optional<std::string>>> next() override {
    if (next_ == pieces_.size()) co_return std::optional<std::string>();
    std::optional<std::string> piece = pieces_[next_++];
    if (!piece) co_return fail("the source failed");
    co_return piece;
  }

 private:
  std::vector<std::optional<std::string>> pieces_;
  std::size_t next_ = 0;
};

// Answers whose bodies are streamed or that have no content, chosen by path.
asio::awaitable<Response> streamed(Request request) {
  const auto stream = [](unsigned status, std::vector<std::optional<std::string>> pieces) {
    Response response{.status = status};
    response.headers.add("content-type", "text/event-stream");
    response.body = std::make_shared<Pieces>(std::move(pieces));
    return response;
  };
  if (request.path == "/stream") co_return stream(200, {"ab", "", "cde"});
  if (request.path == "/failing") co_return stream(200, {"ab", std::nullopt, "never"});
  if (request.path == "/not-modified") co_return stream(304, {"dropped"});
  if (request.path == "/no-content") {
    Response response = Response::text(204, "dropped");
    response.headers.add("date", "Tue, 15 Nov 1994 08:12:31 GMT");
    co_return response;
  }
  co_return Response::empty(404);
}

// The exact bytes of streamed answers and of answers without content, as the client reads them:
// a stream is chunked on HTTP/1.1 (a HEAD gets the head alone) and ends with the connection on
// HTTP/1.0; a stream that fails is cut without its last chunk; a status without content has no
// body and no framing, whatever body its handler gave, and a Date the handler gave is the only
// one.
TEST(ServerConnection, StreamedAndContentlessAnswersHaveTheirExactBytes) {
  LoopServer server(test_limits(), [](Request request) { return streamed(std::move(request)); });
  struct Case {
    const char* name;
    std::string bytes;
    std::string answers;
  };
  // Each answer carries the current Date (hidden here) unless its handler gave one.
  const std::string date = "Date: <date>\r\n";
  const std::string stream_head = "HTTP/1.1 200 OK\r\n" + date +
                                  "content-type: text/event-stream\r\n"
                                  "Transfer-Encoding: chunked\r\n\r\n";
  const std::vector<Case> cases = {
      {"keep-alive pipeline",
       get("GET", "/stream", "1.1") + get("HEAD", "/stream", "1.1") +
           get("GET", "/no-content", "1.1") + get("GET", "/not-modified", "1.1") +
           get("GET", "/stream", "1.1", "Connection: close\r\n"),
       stream_head + "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n" + stream_head +
           "HTTP/1.1 204 No Content\r\ncontent-type: text/plain; charset=utf-8\r\n"
           "date: Tue, 15 Nov 1994 08:12:31 GMT\r\n\r\n"
           "HTTP/1.1 304 Not Modified\r\n" +
           date + "content-type: text/event-stream\r\n\r\nHTTP/1.1 200 OK\r\n" + date +
           "content-type: text/event-stream\r\nConnection: close\r\n"
           "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n"},
      {"a failure mid-stream", get("GET", "/failing", "1.1"), stream_head + "2\r\nab\r\n"},
      {"HTTP/1.0", get("GET", "/stream", "1.0", "Connection: keep-alive\r\n"),
       "HTTP/1.0 200 OK\r\n" + date + "content-type: text/event-stream\r\n\r\nabcde"},
  };
  for (const auto& c : cases) {
    const Exchange got = exchange(server.port(), c.bytes, true);
    EXPECT_EQ(with_dates_hidden(got.received), c.answers) << c.name;
    EXPECT_FALSE(got.reset) << c.name;
  }
}

// Random pipelines, sent in random pieces: every request up to the first whose answer is the
// connection's last is handled and answered, in order; nothing after it is.
TEST(ServerConnection, RandomPipelinesNeverRunWhatFollowsALastAnswer) {
  LoopServer server(test_limits());
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  for (int connection = 0; connection < 150; ++connection) {
    std::string bytes;
    std::vector<std::string> expected;
    bool ended = false;  // a request so far ends the connection with its answer
    const int count = 1 + static_cast<int>(random() % 6);
    for (int i = 0; i < count; ++i) {
      const std::string path = fmt::format("/c{}r{}", connection, i);
      const std::string inner = request(path + "/inner");
      bool last = true;
      bool cut_short = false;
      switch (random() % 7) {
        case 0:
          bytes += request(path, "", "{}");
          last = false;
          break;
        case 1:
          bytes += request(path, "Connection: close\r\n");
          break;
        case 2:
          bytes += request(path, "", "", "1.0");
          break;
        case 3:
          bytes += request(path, "", carrying(inner, small_limit + 1 + random() % 3000));
          break;
        case 4:
          bytes += chunked(path, carrying(inner));
          break;
        case 5:
          bytes += chunked(path, "ab");
          last = false;
          break;
        case 6:  // cut short: the client sends nothing more
          bytes += fmt::format("POST {} HTTP/1.1\r\nHost: h\r\nContent-Length: 50\r\n\r\n{}", path,
                               inner.substr(0, 20));
          cut_short = true;
          break;
      }
      if (!ended) expected.push_back(path);
      ended = ended || last;
      if (cut_short) break;
    }
    const std::size_t piece = 1 + random() % 700;
    const Exchange got = exchange(server.port(), bytes, true, piece);
    const auto seen = paths(server.journal().take());
    ASSERT_EQ(seen, expected) << "seed " << seed << " connection " << connection;
    ASSERT_EQ(statuses(got.received), std::vector<unsigned>(expected.size(), 200))
        << "seed " << seed << " connection " << connection;
    ASSERT_FALSE(got.reset) << "seed " << seed << " connection " << connection;
  }
}

}  // namespace
}  // namespace support::http
