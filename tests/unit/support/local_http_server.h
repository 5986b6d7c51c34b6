#pragma once
// A real HTTP/1.1 server on a loopback socket for the unit tests, standing in for back-ends and
// the cloud. Every connection is served on a thread of its own, either by the test's script (which
// reads requests and writes whatever bytes it wants: interim answers, redirects, slow, endless or
// cut bodies, nothing at all) or by scripted answers (one request per connection, answered whole).
// Every request read is recorded.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/beast/http/status.hpp>

namespace test_support {

using namespace std::chrono_literals;

/// A one-shot signal between the test and a connection thread. Waits give up after a while so
/// that a broken client fails the test instead of hanging it.
class Signal {
 public:
  void raise() {
    if (!raised_.exchange(true)) promise_.set_value();
  }
  bool wait(std::chrono::milliseconds limit = 10s) const {
    return future_.wait_for(limit) == std::future_status::ready;
  }

 private:
  std::atomic<bool> raised_{false};
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;                                          // chunked framing removed

  /// Every value of `name` (compared without case), in order.
  [[nodiscard]] std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> found;
    for (const auto& [field, value] : headers)
      if (field.size() == name.size() &&
          std::equal(field.begin(), field.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        found.push_back(value);
    return found;
  }
  /// The first value of `name`; empty when the request has none.
  [[nodiscard]] std::string header(std::string_view name) const {
    auto found = values(name);
    return found.empty() ? std::string() : found.front();
  }
};

/// A whole answer to a request of scripted answers.
struct CannedAnswer {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
};

/// A complete response with Content-Length, closing the connection after it.
inline std::string response(unsigned status, std::string_view reason, std::string_view body,
                            std::string_view extra_headers = "") {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}",
                     status, reason, body.size(), extra_headers, body);
}

/// The same, leaving the connection open for the next request.
inline std::string keep_alive_response(unsigned status, std::string_view reason,
                                       std::string_view body, std::string_view extra_headers = "") {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n{}\r\n{}", status, reason,
                     body.size(), extra_headers, body);
}

/// One piece of a chunked body.
inline std::string chunk(std::string_view data) {
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

/// One accepted connection, used by the thread that serves it.
class HttpConnection {
 public:
  HttpConnection(int fd, std::function<void(const SeenRequest&)> record)
      : fd_(fd), record_(std::move(record)) {}

  /// Reads one request head and its body (by Content-Length, or chunked) and records it;
  /// nothing when the peer left first.
  std::optional<SeenRequest> read_request() {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    const std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);

    SeenRequest request;
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const std::size_t space = first.find(' ');
    request.method = first.substr(0, space);
    request.target = first.substr(space + 1, first.rfind(' ') - space - 1);
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line =
          head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers.emplace_back(line.substr(0, colon), value);
    }
    const std::string coding = request.header("Transfer-Encoding");
    if (coding.find("chunked") != std::string::npos) {
      if (!read_chunked(request.body)) return std::nullopt;
    } else {
      const auto length = request.values("Content-Length");
      std::size_t wanted = 0;
      if (!length.empty() && std::from_chars(length.front().data(),
                                             length.front().data() + length.front().size(), wanted)
                                     .ec != std::errc())
        return std::nullopt;
      if (!take(wanted, request.body)) return std::nullopt;
    }
    record_(request);
    return request;
  }

  /// Writes all of `bytes`; false once the peer is gone.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      bytes_sent_ += static_cast<std::size_t>(sent);
    }
    return true;
  }

  /// Blocks until the peer closes the connection (or the server stops).
  void wait_closed() {
    while (fill()) pending_.clear();
  }

  /// Ends both directions at once: what the peer still sends is not read.
  void end() { ::shutdown(fd_, SHUT_RDWR); }

  void set_send_buffer(int bytes) {
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }

  /// Bytes written so far; readable from other threads.
  [[nodiscard]] std::size_t bytes_sent() const { return bytes_sent_.load(); }

 private:
  bool fill() {
    char buffer[16384];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  bool take(std::size_t wanted, std::string& out) {
    while (pending_.size() < wanted)
      if (!fill()) return false;
    out += pending_.substr(0, wanted);
    pending_.erase(0, wanted);
    return true;
  }

  bool line(std::string& out) {
    std::size_t end;
    while ((end = pending_.find("\r\n")) == std::string::npos)
      if (!fill()) return false;
    out = pending_.substr(0, end);
    pending_.erase(0, end + 2);
    return true;
  }

  bool read_chunked(std::string& body) {
    for (std::string size_line;;) {
      if (!line(size_line)) return false;
      std::size_t size = 0;  // a malformed size ends the request, as a peer leaving does
      const char* end = size_line.data() + size_line.size();
      if (std::from_chars(size_line.data(), end, size, 16).ec != std::errc()) return false;
      if (size == 0) break;
      std::string crlf;
      if (!take(size, body) || !line(crlf)) return false;
    }
    for (std::string trailer;;) {  // trailers, up to the empty line
      if (!line(trailer)) return false;
      if (trailer.empty()) return true;
    }
  }

  int fd_;
  std::function<void(const SeenRequest&)> record_;
  std::string pending_;
  std::atomic<std::size_t> bytes_sent_{0};
};

struct LocalHttpServerOptions {
  /// A loopback address; 127.0.0.2 stands for a local service that must stay out of reach.
  std::string address = "127.0.0.1";
  /// Each connection's send buffer in bytes (0: the system's); a small one makes a client that
  /// stops reading hold the server back.
  int send_buffer = 0;
};

class LocalHttpServer {
 public:
  using Script = std::function<void(HttpConnection&)>;
  using Answer = std::function<CannedAnswer(const SeenRequest&)>;

  /// Serves every connection with `script`, on a thread of its own.
  explicit LocalHttpServer(Script script, LocalHttpServerOptions options = {})
      : script_(std::move(script)) {
    listen(options);
  }

  /// Scripted answers: each connection carries one request, answered whole with what `answer`
  /// returns for it (called for one request at a time), and is then closed.
  explicit LocalHttpServer(Answer answer, LocalHttpServerOptions options = {})
      : LocalHttpServer(
            [this, answer = std::move(answer)](HttpConnection& connection) {
              const auto request = connection.read_request();
              if (!request) return;
              CannedAnswer canned;
              {
                std::lock_guard lock(answer_mutex_);
                canned = answer(*request);
              }
              const auto reason = boost::beast::http::obsolete_reason(
                  boost::beast::http::int_to_status(canned.status));
              connection.send(response(canned.status, {reason.data(), reason.size()}, canned.body,
                                       "Content-Type: " + canned.content_type + "\r\n"));
              connection.end();
            },
            std::move(options)) {}

  ~LocalHttpServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& worker : workers_) worker.join();
    ::close(listener_);
  }

  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string base_url() const {
    return fmt::format("http://{}:{}", address_, port_);
  }
  [[nodiscard]] std::string url(std::string_view path = "/") const {
    return fmt::format("{}{}", base_url(), path);
  }
  /// Connections accepted so far.
  [[nodiscard]] int connections() const { return connections_.load(); }
  /// Connections the server is done with (its script returned, the connection closed).
  [[nodiscard]] int finished() const { return finished_.load(); }
  /// The requests read so far, in the order they were read.
  [[nodiscard]] std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  /// The same, forgetting them.
  std::vector<SeenRequest> take_requests() {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }

 private:
  void listen(const LocalHttpServerOptions& options) {
    address_ = options.address;
    send_buffer_ = options.send_buffer;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::inet_pton(AF_INET, address_.c_str(), &address.sin_addr) != 1 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("test server: cannot listen on " + address_);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      ++connections_;
      if (send_buffer_ > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer_, sizeof send_buffer_);
      std::lock_guard lock(mutex_);
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd] {
        HttpConnection connection(fd, [this](const SeenRequest& request) {
          std::lock_guard inner(mutex_);
          seen_.push_back(request);
        });
        script_(connection);
        {
          std::lock_guard inner(mutex_);
          std::erase(open_fds_, fd);
        }
        ::close(fd);
        ++finished_;
      });
    }
  }

  Script script_;
  std::string address_;
  int send_buffer_ = 0;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> finished_{0};
  std::mutex answer_mutex_;
  mutable std::mutex mutex_;
  std::vector<int> open_fds_;
  std::vector<SeenRequest> seen_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace test_support
