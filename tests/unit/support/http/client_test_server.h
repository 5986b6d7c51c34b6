#pragma once
// A raw HTTP/1.1 server on 127.0.0.1 for the client tests: each connection runs the test's
// function on a thread of its own, which reads the request and writes whatever bytes the test
// wants (interim responses, redirects, slow or endless bodies, nothing at all).

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace client_test {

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
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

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
};

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}

  /// Reads one request head and a body of its Content-Length; nothing when the peer left.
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
    const auto length = request.values("Content-Length");
    const std::size_t wanted = length.empty() ? 0 : std::stoul(length.front());
    while (pending_.size() < wanted)
      if (!fill()) return std::nullopt;
    request.body = pending_.substr(0, wanted);
    pending_.erase(0, wanted);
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

  int fd_;
  std::string pending_;
  std::atomic<std::size_t> bytes_sent_{0};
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

inline std::string chunk(std::string_view data) {
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

class LocalServer {
 public:
  using Handler = std::function<void(Connection&)>;

  explicit LocalServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 64);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LocalServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& worker : workers_) worker.join();
    ::close(listener_);
  }

  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url(std::string_view path = "/") const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  /// Connections accepted so far.
  [[nodiscard]] int connections() const { return connections_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      ++connections_;
      std::lock_guard lock(mutex_);
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd] {
        Connection connection(fd);
        handler_(connection);
        {
          std::lock_guard inner(mutex_);
          std::erase(open_fds_, fd);
        }
        ::close(fd);
      });
    }
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace client_test
