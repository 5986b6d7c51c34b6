#pragma once
// What the accept loop knows of one open connection, so that it can close one that holds a place
// without using it when the server is full. Both protocols' connections keep it up to date.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>

#include <boost/asio/any_io_executor.hpp>

namespace support::http {

using SteadyClock = std::chrono::steady_clock;

/// How long a connection in the middle of a request may go without progress before it may be
/// closed to make room, and what counts as progress: a whole request head, or this many bytes
/// of a body received or of an answer sent. A client that trickles a body, or reads its answer
/// a few bytes at a time, gets no more protection than one that sends nothing.
inline constexpr std::chrono::seconds stall_wait{5};
inline constexpr std::size_t progress_bytes = 16 * 1024;

/// Counts the bytes a connection moves and tells when enough of them came to count as
/// progress. Touched on the connection's executor only.
class ProgressMeter {
 public:
  /// Records `n` bytes; true when they complete a step of progress.
  bool add(std::size_t n) {
    bytes_ += n;
    if (bytes_ < progress_bytes) return false;
    bytes_ = 0;
    return true;
  }

 private:
  std::size_t bytes_ = 0;
};

/// One open connection as the accept loop sees it. The connection writes `evictable_at` while
/// the accept loop reads it, hence the atomic; `evicted` and `close` are touched only on the
/// connection's executor (a strand, or an io_context that one thread runs), where the
/// connection's own steps run one at a time.
struct ConnectionPlace {
  explicit ConnectionPlace(boost::asio::any_io_executor connection)
      : executor(std::move(connection)) {}

  static constexpr SteadyClock::rep never = std::numeric_limits<SteadyClock::rep>::max();

  /// From `when` on the connection may be closed to make room: it waits for a request (closing
  /// loses nothing), or it has stopped making progress with one.
  void evictable_from(SteadyClock::time_point when) {
    evictable_at.store(when.time_since_epoch().count(), std::memory_order_relaxed);
  }
  /// The connection is doing work that closing it would lose (a handler runs, an answer is
  /// being produced).
  void busy() { evictable_at.store(never, std::memory_order_relaxed); }
  [[nodiscard]] bool evictable(SteadyClock::rep now) const {
    return evictable_at.load(std::memory_order_relaxed) <= now;
  }

  const boost::asio::any_io_executor executor;
  std::atomic<SteadyClock::rep> evictable_at{never};
  /// Asked to close: set by the accept loop while it looks for one to close, cleared when the
  /// connection turns out to be busy after all.
  std::atomic<bool> leaving{false};
  /// The connection has given its last answer and only drops what its client still sends:
  /// the first to close when the server is full.
  std::atomic<bool> lingering{false};
  /// Closed to make room: the connection ends at its next step instead of taking up a request,
  /// even should the read that was cancelled have completed already.
  bool evicted = false;
  /// Ends the connection's pending reads and writes, on its executor; empty once it has ended.
  std::function<void()> close;
};

}  // namespace support::http
