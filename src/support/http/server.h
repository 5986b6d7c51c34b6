#pragma once
// The HTTP server: one coroutine per connection on the Asio workers, reading requests into the
// neutral Request and writing the neutral Response (whole or streamed).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/http/body_budget.h"
#include "support/http/router.h"
#include "support/result.h"

namespace support::http {

/// What one client can hold. None of these limits ends a handler that is running or a
/// response that the client goes on taking.
struct ServerLimits {
  /// Past this many open connections new ones wait in the listen queue. Meanwhile a connection
  /// that has waited at least `crowded_wait` for a request (between requests, or with its head
  /// still unfinished), or that has made no progress with one for `stall_wait` (a body that
  /// trickles, an answer the client does not take), is closed to make room, the longest waiting
  /// first: clients that hold connections without using them cannot keep others out.
  /// Room for a browser's worth of idle keep-alive connections (a thousand and more, about
  /// 12 KiB each) beside the ones under load.
  std::size_t max_connections = 2048;
  std::chrono::milliseconds crowded_wait{1000};
  /// From the first byte of a request to the end of its head.
  std::chrono::seconds header_timeout{30};
  /// An open connection with no request under way; also how long a piece of an answer may wait
  /// for the client to take it.
  std::chrono::seconds idle_timeout{75};
  /// Reading a request body, as a whole.
  std::chrono::seconds body_timeout{120};
  /// HTTP/2 only: the budget for the request bodies one connection holds, summed over its
  /// streams, from the first byte until the stream's answer is given. Past it the peer's
  /// windows are no longer opened, except for the stream that began first, so one connection
  /// holds about as much as an HTTP/1.1 one (one body at the limit) plus this.
  std::size_t connection_body_budget = 4 * 1024 * 1024;
  /// The budget for the request bodies the whole server holds at once, over every connection of
  /// both protocols: past it, reading bodies waits (see BodyBudget).
  std::size_t server_body_budget = 256 * 1024 * 1024;
  /// HTTP/2 only: what one connection holds of streamed answers beyond what its peer's windows
  /// let go, summed over its streams. A stream takes from its source only what the window for
  /// it would let go (one piece when it is shut); past that, or past this budget, the source
  /// waits, and with it the upstream behind it.
  std::size_t connection_answer_budget = 1024 * 1024;
  /// After a connection's last answer, what the client still sends is read and dropped until it
  /// ends its side, sends nothing for `linger_quiet`, or `linger_time` or `linger_bytes` run out.
  /// When the server is full, a lingering connection is the first to be closed.
  std::chrono::milliseconds linger_quiet{2000};
  std::chrono::seconds linger_time{30};
  std::size_t linger_bytes = 64 * 1024 * 1024;
  std::uint32_t header_limit = 64 * 1024;
  std::size_t body_limit = 2'097'152;
};

/// What a server gives each of its connections, whichever protocol serves it. The connection
/// holds it while it runs.
struct ServerShare {
  std::shared_ptr<const Handler> app;
  std::shared_ptr<const HeadJudge> on_head;  // null when none
  ServerLimits limits;
  /// What the whole server may hold of request bodies.
  std::shared_ptr<BodyBudget> body_budget;
};

/// Binds a listener on address:port with address reuse. The error is the system's text.
[[nodiscard]] Result<boost::asio::ip::tcp::acceptor> bind_listener(
    const boost::asio::any_io_executor& executor, const std::string& address, unsigned short port);

class Server : public std::enable_shared_from_this<Server> {
 public:
  /// `on_head` judges the head of a request whose body is still to come, before any of that body
  /// is read (or `100 Continue` sent). An answer it gives is sent at once, as the connection's
  /// last (HTTP/1.1) or followed by the stream's reset (HTTP/2). A request whose route takes no
  /// body is answered from its head, and its body is read and dropped, never kept. Without it
  /// every body is read before the handler runs.
  Server(Handler app, ServerLimits limits, HeadJudge on_head = {});

  /// Accepts connections until the listener fails; returns that failure.
  [[nodiscard]] boost::asio::awaitable<Result<void>> serve(boost::asio::ip::tcp::acceptor listener);

  [[nodiscard]] std::size_t open_connections() const { return connections_.load(); }

 private:
  struct Slot;
  /// Serves one accepted connection in its slot, and gives the slot back when it ends.
  static boost::asio::awaitable<void> run_connection(std::shared_ptr<Server> server,
                                                     std::shared_ptr<Slot> slot,
                                                     boost::asio::ip::tcp::socket socket);
  [[nodiscard]] std::shared_ptr<Slot> open_slot(const boost::asio::any_io_executor& executor);
  void close_slot(const std::shared_ptr<Slot>& slot);
  /// Asks the connection that has been evictable longest to close. False when there is none
  /// (every connection is busy, making progress, or has only just started waiting).
  bool make_room();
  /// After a burst the allocator keeps what its clients took: once no connection has opened or
  /// closed for a few seconds, that memory goes back to the system. Ends with the server.
  static boost::asio::awaitable<void> give_back_when_quiet(std::weak_ptr<Server> server);

  std::shared_ptr<const ServerShare> share_;
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::uint64_t> opened_or_closed_{0};
  std::mutex slots_mutex_;
  std::list<std::shared_ptr<Slot>> slots_;
};

}  // namespace support::http
