/*
 * Accepts TCP connections and runs each one as a detached coroutine on its own executor, handing
 * it the shared handler, head judge, limits and body budget. Every open connection has a slot in a
 * mutex-guarded list; at the connection limit, accepting pauses and make_room asks the
 * longest-evictable connection to close, on that connection's own executor. connections_ gates
 * accepting, and opened_or_closed_ tells the background memory task when traffic has gone quiet. A
 * guard object in each connection coroutine gives back its slot and count.
 */
#include "support/http/server.h"

#include <functional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/blocking.h"
#include "support/http/http1.h"
#include "support/log.h"
#include "support/runtime.h"
#include "support/sys/fd.h"
#include "support/sys/memory.h"

namespace support::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Awaits give an (error_code, result) tuple instead of throwing, so failed waits and accepts are
// handled inline.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view server_log = "nimo_bridge::http";

std::string system_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}

}  // namespace

struct Server::Slot : ConnectionPlace {
  using ConnectionPlace::ConnectionPlace;
  // Where this slot sits in slots_; std::list iterators stay valid while other slots come and go,
  // so close_slot erases it without a search.
  std::list<std::shared_ptr<Slot>>::iterator position;
};

namespace {

SteadyClock::rep steady_now() { return SteadyClock::now().time_since_epoch().count(); }

}  // namespace

asio::awaitable<void> Server::run_connection(std::shared_ptr<Server> server,
                                             std::shared_ptr<Slot> slot, tcp::socket socket) {
  // Its destructor runs however the coroutine ends: it returns, throws, or is destroyed while
  // suspended.
  struct Release {
    Server* server;
    std::shared_ptr<Slot> slot;
    ~Release() {
      // Cleared first, so a close that make_room posts later finds null and leaves the ended
      // connection alone.
      slot->close = nullptr;
      server->close_slot(slot);
      // The lower count lets serve accept again; the change to opened_or_closed_ restarts the
      // quiet countdown.
      --server->connections_;
      ++server->opened_or_closed_;
    }
  } release{server.get(), slot};
  co_await serve_http1(std::move(socket), server->share_, std::move(slot));
}

Server::Server(Handler app, ServerLimits limits, HeadJudge on_head)
    : share_(std::make_shared<const ServerShare>(ServerShare{
          .app = std::make_shared<const Handler>(std::move(app)),
          .on_head = on_head ? std::make_shared<const HeadJudge>(std::move(on_head)) : nullptr,
          .limits = limits,
          .body_budget = std::make_shared<BodyBudget>(limits.server_body_budget)})) {}

std::shared_ptr<Server::Slot> Server::open_slot(const asio::any_io_executor& executor) {
  auto slot = std::make_shared<Slot>(executor);
  std::lock_guard lock(slots_mutex_);
  slot->position = slots_.insert(slots_.end(), slot);
  return slot;
}

void Server::close_slot(const std::shared_ptr<Slot>& slot) {
  std::lock_guard lock(slots_mutex_);
  slots_.erase(slot->position);
}

bool Server::make_room() {
  const SteadyClock::rep now = steady_now();
  std::shared_ptr<Slot> oldest;
  {
    std::lock_guard lock(slots_mutex_);
    for (const auto& slot : slots_) {
      // A slot already marked leaving means a close is under way, so no second connection is
      // picked for the same shortage.
      if (slot->leaving.load()) return true;  // one is already on its way out
      if (!slot->evictable(now)) continue;
      // A lingering connection has given its last answer: closing it costs nobody anything.
      if (slot->lingering.load()) {
        oldest = slot;
        break;
      }
      if (!oldest || slot->evictable_at.load() < oldest->evictable_at.load()) oldest = slot;
    }
    if (!oldest) return false;
    // Marked under the lock, so a call made before the post runs sees this pick.
    oldest->leaving.store(true);
  }
  // On the connection's executor it is either suspended in a read or a write, or has ended; it
  // may also have taken up a request or made progress since, and is then left alone.
  asio::post(oldest->executor, [oldest] {
    // Re-checked on the connection's own executor: close is null once the connection has ended,
    // and evictable is false if it has taken up a request since.
    if (oldest->close && oldest->evictable(steady_now())) {
      oldest->evicted = true;
      // Taken out before the call, so it runs at most once.
      const std::function<void()> close = std::exchange(oldest->close, nullptr);
      close();
    } else {
      // Cleared so that a later make_room may pick again.
      oldest->leaving.store(false);
    }
  });
  return true;
}

Result<tcp::acceptor> bind_listener(const asio::any_io_executor& executor,
                                    const std::string& address, unsigned short port) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return fail("invalid listen address {}: {}", address, ec.message());
  tcp::endpoint endpoint(ip, port);
  tcp::acceptor acceptor(executor);
  if (acceptor.open(endpoint.protocol(), ec); ec) return fail("{}", system_text(ec));
  (void)sys::set_close_on_exec(acceptor.native_handle());
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) return fail("{}", system_text(ec));
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
    return fail("{}", system_text(ec));
  return acceptor;
}

asio::awaitable<void> Server::give_back_when_quiet(std::weak_ptr<Server> server) {
  constexpr int quiet_seconds = 3;
  asio::steady_timer tick(co_await asio::this_coro::executor);
  std::uint64_t seen = 0;
  int quiet = 0;
  bool owed = false;
  while (true) {
    tick.expires_after(std::chrono::seconds(1));
    co_await tick.async_wait(nothrow);
    const std::shared_ptr<Server> alive = server.lock();
    // Holding only a weak_ptr lets the server go; the loop ends at the first tick after it has.
    if (!alive) co_return;
    const std::uint64_t now = alive->opened_or_closed_.load();
    if (now != seen) {
      seen = now;
      owed = true;
      quiet = 0;
    } else if (owed && ++quiet >= quiet_seconds) {
      owed = false;
      co_await run_blocking([] { sys::give_back_free_memory(); });
    }
  }
}

asio::awaitable<Result<void>> Server::serve(tcp::acceptor listener) {
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, give_back_when_quiet(self), asio::detached);
  asio::steady_timer full(executor);
  while (true) {
    if (connections_.load() >= share_->limits.max_connections) {
      // New connections wait in the listen queue until a place frees up.
      const bool asked = make_room();
      // A 5 ms recheck once a close was asked for, 25 ms when nothing was evictable, since room
      // then comes only from connections that end or become evictable.
      full.expires_after(std::chrono::milliseconds(asked ? 5 : 25));
      co_await full.async_wait(nothrow);
      continue;
    }
    // Each connection lives on one thread's own io_context when the process set them up (one
    // thread runs it, so it needs no strand); otherwise on a strand of the acceptor's executor.
    asio::any_io_executor home = next_connection_executor();
    if (!home) home = asio::make_strand(executor);
    auto [ec, socket] = co_await listener.async_accept(home, nothrow);
    if (ec) {
      // operation_aborted ends serve with its message; any other accept error is logged at debug
      // level and retried after 50 ms.
      if (ec == asio::error::operation_aborted) co_return fail("{}", ec.message());
      // Out of descriptors or a connection reset while queued: wait a moment and go on.
      log::debug(server_log, "accept failed: {}", system_text(ec));
      asio::steady_timer pause(executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(nothrow);
      continue;
    }
    (void)sys::set_close_on_exec(socket.native_handle());
    ++connections_;
    ++opened_or_closed_;
    socket.set_option(tcp::no_delay(true), ec);
    auto strand = socket.get_executor();
    // The slot is listed before the connection starts, so make_room can find it from its first
    // wait.
    std::shared_ptr<Slot> slot = open_slot(strand);
    asio::co_spawn(strand, run_connection(self, std::move(slot), std::move(socket)),
                   asio::detached);
  }
}

}  // namespace support::http
