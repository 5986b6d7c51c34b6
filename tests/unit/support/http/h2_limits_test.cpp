// HTTP/2 connections over a real socket with raw frames: requests left unfinished are reset
// within the same limits as HTTP/1.1, the request bodies one connection may make the server hold
// are bounded by its budget, and an answer's head carries the fields HTTP/2 allows.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/http/h2.h"
#include "support/http/server.h"

namespace support::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::uint8_t DATA = 0, HEADERS = 1, RST_STREAM = 3, SETTINGS = 4, WINDOW_UPDATE = 8;
constexpr std::uint8_t END_STREAM = 0x1, ACK = 0x1, END_HEADERS = 0x4;
constexpr std::uint32_t CANCEL = 0x8;

// An answer as a forward passes an upstream's on: fields of one HTTP/1.1 connection, names in
// any case, a value that would break the header block, and the upstream's own Date.
Response fields_answer() {
  Response response = Response::text(200, "ok");
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"Connection", "keep-alive"},
                                                        {"Keep-Alive", "timeout=5"},
                                                        {"X-Mixed-Case", "a"},
                                                        {"Transfer-Encoding", "chunked"},
                                                        {"Proxy-Connection", "keep-alive"},
                                                        {"Upgrade", "h2c"},
                                                        {"TE", "trailers"},
                                                        {"Host", "upstream"},
                                                        {"Date", "Tue, 15 Nov 1994 08:12:31 GMT"},
                                                        {"x-unsafe", std::string("a\r\nb\0c", 7)}})
    response.headers.add(name, value);
  return response;
}

class H2Server {
 public:
  explicit H2Server(ServerLimits limits) {
    auto listener = bind_listener(context_.get_executor(), "127.0.0.1", 0);
    if (!listener) throw std::runtime_error(listener.error().message);
    port_ = listener->local_endpoint().port();
    // "/big" answers with more than a stream's window of zero lets through; "/fields" with the
    // fields an upstream may send, some of which HTTP/2 forbids; the rest with "ok".
    server_ = std::make_shared<Server>(
        [](Request request) -> asio::awaitable<Response> {
          if (request.path == "/fields") co_return fields_answer();
          co_return Response::text(200, request.path == "/big" ? std::string(100'000, 'b') : "ok");
        },
        limits);
    asio::co_spawn(context_, server_->serve(std::move(*listener)), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  ~H2Server() {
    context_.stop();
    thread_.join();
  }
  [[nodiscard]] unsigned short port() const { return port_; }

 private:
  asio::io_context context_;
  std::shared_ptr<Server> server_;
  unsigned short port_ = 0;
  std::thread thread_;
};

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload = {}) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(payload.size());
  out += static_cast<char>(length >> 16);
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>(stream >> shift);
  out += payload;
  return out;
}

// HPACK literals without indexing or Huffman coding; every name and value under 127 bytes.
std::string header_block(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    out += '\0';
    out += static_cast<char>(name.size());
    out += name;
    out += static_cast<char>(value.size());
    out += value;
  }
  return out;
}

std::string request_head(std::string_view method, std::string_view path) {
  return header_block({{":method", std::string(method)},
                       {":scheme", "http"},
                       {":authority", "h"},
                       {":path", std::string(path)}});
}

std::uint32_t be32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

// One raw HTTP/2 connection. `initial_window` is the window we give the server's answers.
class Peer {
 public:
  explicit Peer(unsigned short port, std::uint32_t initial_window = 65535) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{
        .sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("connect failed");
    std::string window(6, '\0');
    window[1] = 0x4;  // SETTINGS_INITIAL_WINDOW_SIZE
    for (int i = 0; i < 4; ++i) window[2 + i] = static_cast<char>(initial_window >> (24 - 8 * i));
    send(std::string(h2_preface) + frame(SETTINGS, 0, 0, window) + frame(SETTINGS, ACK, 0));
  }
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool send(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  /// The next frame; nothing when the server closed the connection or `limit` ran out (then
  /// `timed_out` says which).
  std::optional<Frame> next(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (buffer_.size() >= 9) {
        const std::size_t length = static_cast<unsigned char>(buffer_[0]) << 16 |
                                   static_cast<unsigned char>(buffer_[1]) << 8 |
                                   static_cast<unsigned char>(buffer_[2]);
        if (buffer_.size() >= 9 + length) {
          Frame got{.type = static_cast<std::uint8_t>(buffer_[3]),
                    .flags = static_cast<std::uint8_t>(buffer_[4]),
                    .stream = be32(std::string_view(buffer_).substr(5)) & 0x7fffffff,
                    .payload = buffer_.substr(9, length)};
          buffer_.erase(0, 9 + length);
          note_window(got);
          return got;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          until - std::chrono::steady_clock::now());
      if (left <= 0us) {
        timed_out = true;
        return std::nullopt;
      }
      timeval wait{.tv_sec = static_cast<time_t>(left.count() / 1'000'000),
                   .tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000)};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        timed_out = true;
        return std::nullopt;
      } else {
        timed_out = false;
        return std::nullopt;
      }
    }
  }

  /// Frames until one that `done` accepts (returned), the end of the connection or `limit`.
  template <class Done>
  std::optional<Frame> until(Done done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      auto got = next(std::max(left, 1ms));
      if (!got || done(*got)) return got;
    }
  }

  /// The credit the server has given us to send on `stream`: the connection's and the stream's.
  std::int64_t credit(std::uint32_t stream) {
    auto it = stream_windows_.find(stream);
    const std::int64_t own = it == stream_windows_.end() ? server_initial_ : it->second;
    return std::min(connection_window_, own);
  }
  void spend(std::uint32_t stream, std::size_t n) {
    connection_window_ -= static_cast<std::int64_t>(n);
    auto [it, fresh] = stream_windows_.try_emplace(stream, server_initial_);
    it->second -= static_cast<std::int64_t>(n);
  }

  bool timed_out = false;

 private:
  void note_window(const Frame& got) {
    if (got.type == WINDOW_UPDATE && got.payload.size() == 4) {
      const std::int64_t increment = be32(got.payload) & 0x7fffffff;
      if (got.stream == 0) {
        connection_window_ += increment;
      } else {
        auto [it, fresh] = stream_windows_.try_emplace(got.stream, server_initial_);
        it->second += increment;
      }
    }
    if (got.type == SETTINGS && !(got.flags & ACK)) {
      for (std::size_t at = 0; at + 6 <= got.payload.size(); at += 6)
        if (got.payload[at] == 0 && got.payload[at + 1] == 0x4)
          server_initial_ = be32(std::string_view(got.payload).substr(at + 2));
    }
  }

  int fd_ = -1;
  std::string buffer_;
  std::int64_t connection_window_ = 65535;
  std::int64_t server_initial_ = 65535;
  std::map<std::uint32_t, std::int64_t> stream_windows_;
};

ServerLimits short_limits() {
  ServerLimits limits;
  limits.header_timeout = 2s;
  limits.body_timeout = 2s;
  limits.idle_timeout = 2s;
  return limits;
}

bool reset_of(const Frame& got, std::uint32_t stream) {
  return got.type == RST_STREAM && got.stream == stream;
}

// Each way of leaving a request unfinished ends within its limit (2 s here, 8 s allowed), and
// a request that finishes in time is answered.
TEST(H2Limits, UnfinishedRequestsEndWithinTheirLimits) {
  H2Server server(short_limits());
  struct Case {
    const char* name;
    std::uint32_t initial_window;
    std::string frames;
    bool connection_ends;  // else stream 1 is reset (CANCEL) and the connection stays
  };
  const std::vector<Case> cases = {
      {"header block never finished", 65535, frame(HEADERS, 0, 1, request_head("POST", "/cmd/x")),
       true},
      {"body never finished", 65535,
       frame(HEADERS, END_HEADERS, 1, request_head("POST", "/cmd/x")) + frame(DATA, 0, 1, "{\"a\""),
       false},
      {"answer the window never lets out", 0,
       frame(HEADERS, END_HEADERS | END_STREAM, 1, request_head("GET", "/big")), false},
  };
  for (const auto& c : cases) {
    Peer peer(server.port(), c.initial_window);
    ASSERT_TRUE(peer.send(c.frames)) << c.name;
    const auto started = std::chrono::steady_clock::now();
    auto got = peer.until([](const Frame& f) { return reset_of(f, 1); }, 8s);
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.connection_ends) {
      EXPECT_FALSE(got.has_value()) << c.name;
      EXPECT_FALSE(peer.timed_out) << c.name << ": still open";
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << (peer.timed_out ? ": never reset" : ": closed");
      EXPECT_EQ(be32(got->payload), CANCEL) << c.name;
    }
    EXPECT_GE(took, 1s) << c.name << ": ended before its limit";
  }

  // The control: a body that comes in time is answered.
  Peer peer(server.port());
  peer.send(frame(HEADERS, END_HEADERS, 1, request_head("POST", "/cmd/x")) +
            frame(DATA, END_STREAM, 1, "{}"));
  auto answer =
      peer.until([](const Frame& f) { return f.type == HEADERS || f.type == RST_STREAM; }, 8s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->type, HEADERS);
}

// The fields of a header block, decoded as a client decodes them.
std::vector<std::pair<std::string, std::string>> decoded(std::string_view block) {
  nghttp2_hd_inflater* inflater = nullptr;
  if (nghttp2_hd_inflate_new(&inflater) != 0) throw std::runtime_error("no inflater");
  std::vector<std::pair<std::string, std::string>> out;
  const auto* at = reinterpret_cast<const std::uint8_t*>(block.data());
  std::size_t left = block.size();
  while (true) {
    nghttp2_nv field{};
    int flags = 0;
    const ssize_t used = nghttp2_hd_inflate_hd2(inflater, &field, &flags, at, left, 1);
    if (used < 0) {
      out.emplace_back("<undecodable>", "");
      break;
    }
    at += used;
    left -= static_cast<std::size_t>(used);
    if (flags & NGHTTP2_HD_INFLATE_EMIT)
      out.emplace_back(std::string(reinterpret_cast<const char*>(field.name), field.namelen),
                       std::string(reinterpret_cast<const char*>(field.value), field.valuelen));
    if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
  }
  nghttp2_hd_inflate_del(inflater);
  return out;
}

// An answer's head has the handler's fields in their order with lower-case names, values
// without line breaks, and none of the fields that belong to one HTTP/1.1 connection (RFC 9113
// 8.2.2); its Date is the handler's when it gave one, the server's first otherwise; its length
// is declared, for a HEAD as well, whose head alone ends the stream.
TEST(H2Answers, HeadsCarryOnlyTheFieldsHttp2Allows) {
  H2Server server(short_limits());
  const std::vector<std::pair<std::string, std::string>> forwarded = {
      {":status", "200"},    {"content-type", "text/plain; charset=utf-8"},
      {"x-mixed-case", "a"}, {"date", "Tue, 15 Nov 1994 08:12:31 GMT"},
      {"x-unsafe", "abc"},   {"content-length", "2"}};
  struct Case {
    const char* method;
    const char* path;
    bool with_date;  // the server's Date, right after the status
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const std::vector<Case> cases = {
      {"GET", "/fields", false, forwarded},
      {"HEAD", "/fields", false, forwarded},
      {"GET",
       "/plain",
       true,
       {{":status", "200"},
        {"content-type", "text/plain; charset=utf-8"},
        {"content-length", "2"}}},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.method) + " " + c.path;
    Peer peer(server.port());
    peer.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, request_head(c.method, c.path)));
    auto head = peer.until([](const Frame& f) { return f.type == HEADERS && f.stream == 1; }, 8s);
    ASSERT_TRUE(head.has_value()) << name;
    auto fields = decoded(head->payload);
    if (c.with_date) {
      ASSERT_GE(fields.size(), 2u) << name;
      EXPECT_EQ(fields[1].first, "date") << name;
      EXPECT_TRUE(fields[1].second.ends_with(" GMT") && fields[1].second.size() == 29) << name;
      fields.erase(fields.begin() + 1);
    }
    EXPECT_EQ(fields, c.fields) << name;
    const bool head_only = std::string_view(c.method) == "HEAD";
    EXPECT_EQ((head->flags & END_STREAM) != 0, head_only) << name;
    if (!head_only) {
      auto body = peer.until([](const Frame& f) { return f.type == DATA && f.stream == 1; }, 8s);
      ASSERT_TRUE(body.has_value()) << name;
      EXPECT_EQ(body->payload, "ok") << name;
    }
  }
}

// A hundred streams that each send all the server lets them of a body just under the limit,
// never ending it: the windows close once the connection holds its budget, so what it let in
// stays within the budget, one body at the limit, and the connection window's worth in flight.
TEST(H2Limits, BodiesHeldByOneConnectionStayWithinItsBudget) {
  ServerLimits limits;
  H2Server server(limits);
  Peer peer(server.port());
  constexpr std::uint32_t streams = 100;
  const std::size_t body = limits.body_limit - 100;
  std::map<std::uint32_t, std::size_t> sent;
  for (std::uint32_t i = 0; i < streams; ++i)
    peer.send(frame(HEADERS, END_HEADERS, 1 + 2 * i, request_head("POST", "/cmd/x")));
  std::size_t total = 0;
  const std::string chunk(16384, 'x');
  for (bool moved = true; moved;) {
    moved = false;
    for (std::uint32_t i = 0; i < streams; ++i) {
      const std::uint32_t id = 1 + 2 * i;
      const std::int64_t allowed =
          std::min<std::int64_t>({peer.credit(id), static_cast<std::int64_t>(chunk.size()),
                                  static_cast<std::int64_t>(body - sent[id])});
      if (allowed <= 0) continue;
      const auto n = static_cast<std::size_t>(allowed);
      ASSERT_TRUE(peer.send(frame(DATA, 0, id, std::string_view(chunk).substr(0, n))));
      peer.spend(id, n);
      sent[id] += n;
      total += n;
      moved = true;
    }
    // Take in the window updates that came meanwhile; with no credit left, wait a moment for
    // more before giving up.
    while (auto got = peer.next(moved ? 1ms : 500ms)) moved = moved || got->type == WINDOW_UPDATE;
    ASSERT_TRUE(peer.timed_out) << "the connection ended";
  }
  EXPECT_LE(total, limits.connection_body_budget + limits.body_limit + 2 * 65535);
  // It took the budget's worth (without a budget it would take every stream's body).
  EXPECT_GE(total, limits.connection_body_budget);
}

}  // namespace
}  // namespace support::http
