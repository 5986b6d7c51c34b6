#pragma once
// A stand-in for the cloud service: a small blocking HTTP/1.1 server on 127.0.0.1 (a port the
// system picks) that answers every request with what the test's function returns and records
// what it was sent. One request per connection.

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace test_support {

struct SeenRequest {
  std::string method;
  std::string target;
  std::string content_type;
  std::string user_agent;
  std::string body;
  std::string accept;
};

struct CannedAnswer {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class FakeCloud {
 public:
  using Answer = std::function<CannedAnswer(const SeenRequest&)>;

  explicit FakeCloud(Answer answer)
      : answer_(std::move(answer)),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        thread_([this] { serve(); }) {}

  ~FakeCloud() {
    stopping_ = true;
    boost::system::error_code ignored;
    // Wakes the blocking accept.
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }

  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  [[nodiscard]] std::string base_url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

  [[nodiscard]] std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void serve() {
    namespace http = boost::beast::http;
    while (!stopping_) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) continue;
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(socket, buffer, request, ec);
      if (ec) continue;
      SeenRequest seen{std::string(request.method_string()),
                       std::string(request.target()),
                       std::string(request[http::field::content_type]),
                       std::string(request[http::field::user_agent]),
                       request.body(),
                       std::string(request[http::field::accept])};
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
      }
      CannedAnswer canned = answer_(seen);
      http::response<http::string_body> response{static_cast<http::status>(canned.status), 11};
      response.set(http::field::content_type, canned.content_type);
      response.set(http::field::connection, "close");
      response.body() = canned.body;
      response.prepare_payload();
      http::write(socket, response, ec);
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  Answer answer_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

/// A port on 127.0.0.1 that nothing listens on (bound, then released).
inline unsigned short closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

/// Runs one coroutine to completion on a fresh io_context of the calling thread.
template <class T>
T run_awaitable(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  std::future<T> result = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.run();
  return result.get();
}

}  // namespace test_support
