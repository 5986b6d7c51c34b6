#include "support/http/server.h"

#include <array>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/blocking.h"
#include "support/http/h2.h"
#include "support/http/request_reader.h"
#include "support/log.h"
#include "support/runtime.h"
#include "support/sys/fd.h"
#include "support/sys/memory.h"
#include "support/time.h"

namespace support::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace wire = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view server_log = "nimo_bridge::http";

std::string system_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}

ReadLimits read_limits(const ServerLimits& limits) {
  return ReadLimits{.header_limit = limits.header_limit, .body_limit = limits.body_limit};
}

template <class Message>
void copy_headers(const Response& response, Message& message) {
  // Every answer says when it was made (RFC 9110 6.6.1), unless its handler said so already.
  if (!response.headers.contains("date")) message.set(wire::field::date, time::http_date_now());
  for (const auto& header : response.headers) {
    // Values we write must not break the header block, whatever an upstream sent us.
    if (!breaks_header_line(header.value))
      message.insert(header.name, header.value);
    else
      message.insert(header.name, without_line_breaks(header.value));
  }
}

// The head of an answer with a body of known length, byte for byte as Beast's serializer writes
// it (the status line from the version's minor digit, the three digits of the status and the
// reason; then the fields in the message's order; then the empty line); the body follows it on
// the wire unchanged. Written here because Beast's own walk over its buffer sequence costs more
// than the answer's bytes.
template <class Body>
std::string serialize_head(const wire::response<Body>& message) {
  const unsigned code = message.result_int();
  const std::string_view reason = message.reason();
  std::string out;
  out.reserve(256);
  out += "HTTP/1.";
  out += static_cast<char>('0' + message.version() % 10);
  out += ' ';
  out += static_cast<char>('0' + code / 100);
  out += static_cast<char>('0' + code / 10 % 10);
  out += static_cast<char>('0' + code % 10);
  out += ' ';
  out += reason;
  out += "\r\n";
  for (const auto& field : message) {
    out += field.name_string();
    out += ": ";
    out += field.value();
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// What the connection does after an answer.
enum class After {
  next,   // read the next request
  close,  // the answer was the connection's last and went out whole: close after it, lingering
  cut     // the answer could not be finished: drop the connection at once
};

After after_write(bool ok, bool reusable) {
  if (!ok) return After::cut;
  return reusable ? After::next : After::close;
}

// While an answer goes out the connection counts as stalled unless the client takes it: a
// client that reads nothing may be closed to make room, and a streamed answer it takes nothing
// of for the idle limit is cut.
void mark_sending(ConnectionPlace& place) { place.evictable_from(SteadyClock::now() + stall_wait); }

// Writes the head and a body of known length, in slices, each of them progress.
asio::awaitable<bool> write_whole(ConnectionPlace& place, tcp::socket& socket,
                                  std::string_view head_bytes, std::string_view body) {
  constexpr std::size_t slice = 1024 * 1024;
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(slice, body.size() - at);
    const std::array<asio::const_buffer, 2> bytes{
        at == 0 ? asio::buffer(head_bytes) : asio::const_buffer(),
        asio::buffer(body.substr(at, n))};
    mark_sending(place);
    auto [ec, written] = co_await asio::async_write(socket, bytes, nothrow);
    if (ec) co_return false;
    at += n;
  } while (at < body.size());
  place.busy();
  co_return true;
}

// Writes one answer. `keep_alive` is whether the connection may carry another request; Beast
// marks the answer with it but does not report the difference, so the caller learns it here.
asio::awaitable<After> write_response(ConnectionPlace& place, beast::tcp_stream& stream,
                                      Response response, unsigned version, bool keep_alive,
                                      bool head, const ServerLimits& limits) {
  make_writable(response);  // from here on the status has its three digits
  if (response.has_no_content()) {
    // No body and no framing for one (RFC 9112 6.3): a length or a chunked end would be read
    // as the start of the next answer. A body the handler gave is dropped with its source.
    wire::response<wire::empty_body> message{static_cast<wire::status>(response.status), version};
    copy_headers(response, message);
    message.keep_alive(keep_alive);
    const bool ok = co_await write_whole(place, stream.socket(), serialize_head(message), {});
    co_return after_write(ok, keep_alive);
  }
  if (!response.is_stream()) {
    wire::response<wire::string_body> message{static_cast<wire::status>(response.status), version};
    copy_headers(response, message);
    message.body() = std::move(std::get<std::string>(response.body));
    message.keep_alive(keep_alive);
    message.prepare_payload();
    // The head is serialized into one buffer and written with the body in gathering writes:
    // that costs less than Beast's write operation walking its buffer sequence piece by piece,
    // and the body, which may be large, is not copied.
    const std::string head_bytes = serialize_head(message);
    const bool ok = co_await write_whole(place, stream.socket(), head_bytes,
                                         head ? std::string_view() : message.body());
    co_return after_write(ok, keep_alive);
  }

  auto body = std::get<std::shared_ptr<BodyStream>>(std::move(response.body));
  // Without chunked coding (HTTP/1.0) only the end of the connection ends the body.
  const bool chunked = version >= 11;
  wire::response<wire::empty_body> message{static_cast<wire::status>(response.status), version};
  copy_headers(response, message);
  message.keep_alive(keep_alive && chunked);
  if (chunked) message.chunked(true);
  wire::response_serializer<wire::empty_body> serializer{message};
  // Each write must make progress within the idle limit; the source may take its time.
  struct NoLimitAfter {
    beast::tcp_stream& stream;
    // Cancelling a timer reports no error it could throw for.
    ~NoLimitAfter() { stream.expires_never(); }  // NOLINT(bugprone-exception-escape)
  } no_limit_after{stream};
  mark_sending(place);
  stream.expires_after(limits.idle_timeout);
  {
    auto [ec, n] = co_await wire::async_write_header(stream, serializer, nothrow);
    if (ec) co_return After::cut;
  }
  if (head) co_return after_write(true, keep_alive && chunked);
  // Each piece is asked for only after the previous one is written: a slow reader slows the
  // producer instead of growing our memory.
  while (true) {
    place.busy();
    stream.expires_never();
    auto piece = co_await body->next();
    if (!piece) co_return After::cut;  // the client must not see a clean end
    if (!*piece) break;
    if ((*piece)->empty()) continue;
    mark_sending(place);
    stream.expires_after(limits.idle_timeout);
    boost::system::error_code ec;
    if (chunked)
      std::tie(ec, std::ignore) =
          co_await asio::async_write(stream, wire::make_chunk(asio::buffer(**piece)), nothrow);
    else
      std::tie(ec, std::ignore) =
          co_await asio::async_write(stream, asio::buffer(**piece), nothrow);
    if (ec) co_return After::cut;
    body->give_back(std::move(**piece));
  }
  if (chunked) {
    mark_sending(place);
    stream.expires_after(limits.idle_timeout);
    auto [ec, n] = co_await asio::async_write(stream, wire::make_chunk_last(), nothrow);
    co_return after_write(!ec, keep_alive);
  }
  co_return after_write(true, false);
}

// The answer to a request whose framing cannot be read: nothing after it can be trusted either.
asio::awaitable<After> write_bad_request(beast::tcp_stream& stream, const ServerLimits& limits) {
  wire::response<wire::string_body> bad{wire::status::bad_request, 11};
  bad.set(wire::field::date, time::http_date_now());
  bad.keep_alive(false);
  bad.prepare_payload();
  stream.expires_after(limits.header_timeout);
  auto [ec, n] = co_await wire::async_write(stream, bad, nothrow);
  co_return ec ? After::cut : After::close;
}

enum class Preface { no, partial, full };

Preface preface_match(const beast::flat_buffer& buffer) {
  std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
  const std::size_t common = std::min(seen.size(), h2_preface.size());
  if (seen.substr(0, common) != h2_preface.substr(0, common)) return Preface::no;
  return seen.size() < h2_preface.size() ? Preface::partial : Preface::full;
}

}  // namespace

struct Server::Slot : ConnectionPlace {
  using ConnectionPlace::ConnectionPlace;
  std::list<std::shared_ptr<Slot>>::iterator position;
};

namespace {

SteadyClock::rep steady_now() { return SteadyClock::now().time_since_epoch().count(); }

// Whether the client of `socket` has ended its side, while its bytes wait unread.
std::function<bool()> client_has_ended(tcp::socket& socket) {
  return [fd = socket.native_handle()] { return sys::tcp_peer_has_ended(fd); };
}

// The client watch of an HTTP/1.1 connection. Armed by the first handler that asks, it tells
// the client's departure by the end of its sending side (or a reset) on the socket. The socket
// turns readable when that end comes; while bytes wait unread ahead of it (a pipelined request),
// it stays readable, and the connection's state is looked at once a second instead.
class SocketPresence final : public ClientPresence {
 public:
  explicit SocketPresence(tcp::socket& socket) : socket_(socket) {}
  SocketPresence(const SocketPresence&) = delete;
  SocketPresence& operator=(const SocketPresence&) = delete;
  ~SocketPresence() override {
    if (watch_) watch_->socket = nullptr;
  }

  std::stop_token watch() override {
    if (!watch_) {
      watch_ = std::make_shared<Watch>(socket_);
      Watch::check(watch_);
    }
    return watch_->gone.get_token();
  }

 private:
  // Outlives the connection while a wait is pending; `socket` is cleared when the connection
  // ends, and every step runs on the connection's executor.
  struct Watch {
    explicit Watch(tcp::socket& watched) : socket(&watched), recheck(watched.get_executor()) {}
    std::stop_source gone;
    tcp::socket* socket;
    asio::steady_timer recheck;
    bool waiting = false;

    static void check(const std::shared_ptr<Watch>& self) {
      if (!self->socket || self->gone.stop_requested()) return;
      if (sys::tcp_peer_has_ended(self->socket->native_handle())) {
        self->gone.request_stop();  // the end of its side, or a reset
        return;
      }
      boost::system::error_code ec;
      char byte = 0;
      self->socket->non_blocking(true, ec);
      if (!ec) self->socket->receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        self->gone.request_stop();
        return;
      }
      if (self->waiting) return;
      self->waiting = true;
      if (!ec) {
        // Bytes wait: readiness says nothing more until they are read.
        self->recheck.expires_after(std::chrono::seconds(1));
        self->recheck.async_wait([self](boost::system::error_code) {
          self->waiting = false;
          check(self);
        });
        return;
      }
      self->socket->async_wait(tcp::socket::wait_read, [self](boost::system::error_code waited) {
        self->waiting = false;
        if (!waited) check(self);
      });
    }
  };

  tcp::socket& socket_;
  std::shared_ptr<Watch> watch_;
};

}  // namespace

// A request read off the connection, or, when there is none, how the connection ends.
struct Incoming {
  std::optional<Request> request;
  unsigned version = 11;
  bool keep_alive = false;
  After end = After::cut;  // without a request
  // Answered on its head alone, its body unread: the connection's last answer.
  std::optional<Response> refusal;
  bool head = false;
  // The body's share of the server's body budget, held until the handler is done with it.
  BudgetHold body_held;
};

enum class Protocol {
  http1,  // the connection goes on with HTTP/1.1 requests
  done    // HTTP/2 served the connection, or it ended before its first bytes told
};

struct Connection {
  static asio::awaitable<void> run(std::shared_ptr<Server> server,
                                   std::shared_ptr<Server::Slot> slot, tcp::socket socket);

  // A client that opens HTTP/2 directly starts with the preface; anything else is HTTP/1.1.
  // `buffer` holds the connection's first bytes; with the preface the connection is handed to
  // the HTTP/2 session and served to its end.
  static asio::awaitable<Protocol> sniff_protocol(std::shared_ptr<Server> server,
                                                  std::shared_ptr<Server::Slot> slot,
                                                  beast::tcp_stream& stream,
                                                  beast::flat_buffer& buffer);

  // Reads the head (answering `Expect: 100-continue`) and the body of the request that
  // `buffer` begins. A head or body too large, or a body cut short, still gives a request,
  // flagged; malformed framing is answered with 400 here and gives none; a head that the head
  // judge answers gives that answer and no request, and one whose route takes no body gives
  // the request without reading its body, as the connection's last.
  static asio::awaitable<Incoming> read_request(const Server* server, Server::Slot* slot,
                                                beast::tcp_stream& stream,
                                                beast::flat_buffer& buffer,
                                                asio::cancellation_slot budget_stop);

  // Reads the rest of the body into `parser`, in steps, so that the connection counts as
  // stalled (and may be closed to make room) while too few bytes come. Before each step the
  // bytes it may add are taken from the server's body budget into `held`; while the budget has
  // no room the connection reads nothing (and so makes no progress either).
  static asio::awaitable<boost::system::error_code> read_body(
      const Server* server, Server::Slot* slot, beast::tcp_stream& stream,
      beast::flat_buffer& buffer, RequestParser& parser, BudgetHold& held,
      asio::cancellation_slot budget_stop);

  // After the connection's last answer: ends our side, then reads and drops what the client
  // still sends, for a bounded time and amount.
  static asio::awaitable<void> linger(beast::tcp_stream& stream, Server::Slot& slot,
                                      const ServerLimits& limits);

  // Waiting for a request: nothing of one has been handled yet, so closing loses nothing.
  static void mark_waiting(Server::Slot& slot, const ServerLimits& limits) {
    slot.leaving.store(false);
    slot.evictable_from(SteadyClock::now() + limits.crowded_wait);
  }
  static void mark_busy(Server::Slot& slot) {
    slot.leaving.store(false);
    slot.busy();
  }
};

asio::awaitable<void> Connection::run(std::shared_ptr<Server> server,
                                      std::shared_ptr<Server::Slot> slot, tcp::socket socket) {
  struct Release {
    Server* server;
    std::shared_ptr<Server::Slot> slot;
    ~Release() {
      slot->close = nullptr;
      server->close_slot(slot);
      --server->connections_;
      ++server->opened_or_closed_;
    }
  } release{server.get(), slot};
  const ServerLimits& limits = server->limits_;
  beast::tcp_stream stream(std::move(socket));
  // Ends a wait for the body budget as well as the socket's reads and writes.
  asio::cancellation_signal budget_stop;
  slot->close = [&stream, &budget_stop] {
    stream.cancel();
    budget_stop.emit(asio::cancellation_type::all);
  };
  SocketPresence presence(stream.socket());
  beast::flat_buffer buffer;
  // Only an answer that went out whole, on a connection that carries no more, is lingered over.
  After after = After::cut;

  for (bool first = true;; first = false) {
    mark_waiting(*slot, limits);
    // Between requests the connection may idle for a while; once a request begins, its head
    // must arrive within the header limit.
    if (buffer.size() == 0) {
      stream.expires_after(first ? limits.header_timeout : limits.idle_timeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(8192), nothrow);
      if (ec || slot->evicted) break;
      buffer.commit(n);
    }
    if (first) {
      const Protocol protocol = co_await sniff_protocol(server, slot, stream, buffer);
      if (protocol == Protocol::done) co_return;
    }

    Incoming incoming =
        co_await read_request(server.get(), slot.get(), stream, buffer, budget_stop.slot());
    if (incoming.refusal) {
      after = co_await write_response(*slot, stream, std::move(*incoming.refusal), incoming.version,
                                      false, incoming.head, limits);
      break;
    }
    if (!incoming.request) {
      after = incoming.end;
      break;
    }
    // The handler runs here rather than in a coroutine of its own: one frame less per request.
    const bool head = incoming.request->method == "HEAD";
    incoming.request->client = &presence;
    Response response =
        co_await answer_or_internal_error(server->app_.get(), std::move(*incoming.request));
    incoming.body_held.release();
    after = co_await write_response(*slot, stream, std::move(response), incoming.version,
                                    incoming.keep_alive, head, limits);
    if (after != After::next) break;
    after = After::cut;
  }
  if (after == After::close && !slot->evicted) {
    // The answer is out and the connection carries nothing more: whatever the client still
    // sends (the rest of a body, pipelined requests) is read and dropped, never parsed.
    mark_waiting(*slot, limits);
    co_await linger(stream, *slot, limits);
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

asio::awaitable<Protocol> Connection::sniff_protocol(std::shared_ptr<Server> server,
                                                     std::shared_ptr<Server::Slot> slot,
                                                     beast::tcp_stream& stream,
                                                     beast::flat_buffer& buffer) {
  Preface seen = preface_match(buffer);
  while (seen == Preface::partial) {
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(8192), nothrow);
    if (ec || slot->evicted) co_return Protocol::done;
    buffer.commit(n);
    seen = preface_match(buffer);
  }
  if (seen == Preface::no) co_return Protocol::http1;
  slot->close = nullptr;  // the session closes its own stream
  std::string received(static_cast<const char*>(buffer.data().data()), buffer.size());
  // Named, not a temporary of the co_await: GCC 12 destroys such temporaries twice.
  H2Connection connection{
      .place = slot, .on_head = server->on_head_, .body_budget = server->body_budget_};
  co_await serve_h2(std::move(stream), std::move(received), server->app_, server->limits_,
                    std::move(connection));
  co_return Protocol::done;
}

asio::awaitable<Incoming> Connection::read_request(const Server* server, Server::Slot* slot,
                                                   beast::tcp_stream& stream,
                                                   beast::flat_buffer& buffer,
                                                   asio::cancellation_slot budget_stop) {
  const ServerLimits& limits = server->limits_;
  RequestParser parser;
  configure_parser(parser, read_limits(limits));
  stream.expires_after(limits.header_timeout);
  BodyEnd body;
  {
    auto [ec, n] = co_await wire::async_read_header(stream, buffer, parser, nothrow);
    if (slot->evicted) co_return Incoming{};
    mark_busy(*slot);
    const HeadFailure failure = ec ? classify_head_failure(ec) : HeadFailure::closed;
    if (ec && failure == HeadFailure::too_large) {
      body.kind = BodyEnd::Kind::too_large;
    } else if (ec) {
      Incoming none;
      if (failure == HeadFailure::bad_request)
        none.end = co_await write_bad_request(stream, limits);
      co_return none;
    }
  }
  BudgetHold held(server->body_budget_.get());
  if (body.kind == BodyEnd::Kind::whole && !parser.is_done()) {
    // A request that its head alone decides gets its answer now, and one whose route takes no
    // body is answered from its head: either way its body is never awaited, nor kept.
    if (server->on_head_) {
      Request head = to_request(parser.get(), BodyEnd{});
      HeadVerdict verdict = (*server->on_head_)(head);
      if (verdict.kind != HeadVerdict::Kind::read_body) {
        stream.expires_never();
        Incoming early{.version = parser.get().version(), .head = head.method == "HEAD"};
        if (verdict.kind == HeadVerdict::Kind::answered)
          early.refusal = std::move(verdict.answer);
        else
          early.request = std::move(head);
        co_return early;
      }
    }
    if (auto expect = parser.get().find(wire::field::expect);
        expect != parser.get().end() && iequals(expect->value(), "100-continue")) {
      static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(go_on), nothrow);
      if (ec) co_return Incoming{};
    }
    stream.expires_after(limits.body_timeout);
    const boost::system::error_code ec =
        co_await read_body(server, slot, stream, buffer, parser, held, budget_stop);
    if (slot->evicted) co_return Incoming{};
    mark_busy(*slot);
    if (ec) {
      const BodyFailure failure = classify_body_failure(ec);
      if (failure == BodyFailure::bad_request || failure == BodyFailure::closed) {
        Incoming none;
        if (failure == BodyFailure::bad_request)
          none.end = co_await write_bad_request(stream, limits);
        co_return none;
      }
      body = failure == BodyFailure::too_large ? BodyEnd{.kind = BodyEnd::Kind::too_large}
                                               : cut_short_body();
    }
  }
  stream.expires_never();

  auto& message = parser.get();
  Incoming incoming{.version = message.version(),
                    .keep_alive = keeps_alive(message, body),
                    .body_held = std::move(held)};
  incoming.request = to_request(message, body);
  co_return incoming;
}

asio::awaitable<boost::system::error_code> Connection::read_body(
    const Server* server, Server::Slot* slot, beast::tcp_stream& stream, beast::flat_buffer& buffer,
    RequestParser& parser, BudgetHold& held, asio::cancellation_slot budget_stop) {
  // The most one read adds: Beast reads at most this much into the buffer at a time.
  constexpr std::size_t read_step = 64 * 1024;
  const auto deadline = SteadyClock::now() + server->limits_.body_timeout;
  ProgressMeter meter;
  slot->evictable_from(SteadyClock::now() + stall_wait);
  // A body of declared length takes its whole share before any of it is read: a request let in
  // can always finish, so requests that wait for room wait only for others to finish, never
  // for each other. A chunked body takes its share as it comes.
  const boost::optional<std::uint64_t> declared = parser.content_length();
  while (!parser.is_done()) {
    // What the request holds after the next read, at most: its body so far (or all of it), what
    // waits in the buffer, and the read.
    const std::size_t after_read =
        (declared ? static_cast<std::size_t>(*declared) : parser.get().body().size()) +
        buffer.size() + read_step;
    if (after_read > held.bytes()) {
      const std::size_t more = after_read - held.bytes();
      if (!co_await server->body_budget_->take(more, deadline, budget_stop,
                                               client_has_ended(stream.socket()))) {
        // A client that ended its side while it waited has cut its body short, as one whose
        // end is read would have.
        if (sys::tcp_peer_has_ended(stream.socket().native_handle()))
          co_return wire::error::partial_message;
        co_return asio::error::timed_out;
      }
      held.taken(more);
    }
    auto [ec, n] = co_await wire::async_read_some(stream, buffer, parser, nothrow);
    if (ec) co_return ec;
    if (meter.add(n)) slot->evictable_from(SteadyClock::now() + stall_wait);
  }
  co_return boost::system::error_code();
}

asio::awaitable<void> Connection::linger(beast::tcp_stream& stream, Server::Slot& slot,
                                         const ServerLimits& limits) {
  // Ending our side first tells the client the answer is complete; closing while its bytes are
  // still arriving would make the system answer them with a reset, which can destroy the answer
  // in the client's receive buffer before it is read.
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Nothing is lost by closing it: when the server is full, it is the first to go.
  slot.lingering.store(true);
  slot.evictable_from(SteadyClock::now());
  const auto until = std::chrono::steady_clock::now() + limits.linger_time;
  std::string scratch(16 * 1024, '\0');
  std::size_t dropped = 0;
  while (dropped < limits.linger_bytes) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    stream.expires_after(std::min<std::chrono::steady_clock::duration>(left, limits.linger_quiet));
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), nothrow);
    if (ec || slot.evicted) break;
    dropped += n;
  }
}

Server::Server(Handler app, ServerLimits limits, HeadJudge on_head)
    : app_(std::make_shared<const Handler>(std::move(app))),
      on_head_(on_head ? std::make_shared<const HeadJudge>(std::move(on_head)) : nullptr),
      limits_(limits),
      body_budget_(std::make_shared<BodyBudget>(limits.server_body_budget)) {}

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
    oldest->leaving.store(true);
  }
  // On the connection's executor it is either suspended in a read or a write, or has ended; it
  // may also have taken up a request or made progress since, and is then left alone.
  asio::post(oldest->executor, [oldest] {
    if (oldest->close && oldest->evictable(steady_now())) {
      oldest->evicted = true;
      const std::function<void()> close = std::exchange(oldest->close, nullptr);
      close();
    } else {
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
    if (connections_.load() >= limits_.max_connections) {
      // New connections wait in the listen queue until a place frees up.
      const bool asked = make_room();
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
    std::shared_ptr<Slot> slot = open_slot(strand);
    asio::co_spawn(strand, Connection::run(self, std::move(slot), std::move(socket)),
                   asio::detached);
  }
}

}  // namespace support::http
