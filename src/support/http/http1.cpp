#include "support/http/http1.h"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/http/answer.h"
#include "support/http/h2.h"
#include "support/http/request_reader.h"
#include "support/sys/fd.h"

namespace support::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace wire = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

using AnswerHead = wire::response<wire::empty_body>;

// The head of an answer with the fields it carries from `response` (see for_each_answer_field),
// before its framing.
AnswerHead answer_head(const Response& response, unsigned version) {
  AnswerHead message{static_cast<wire::status>(response.status), version};
  for_each_answer_field(response, [&message](std::string_view name, std::string_view value) {
    message.insert(name, value);
  });
  return message;
}

// The head of an answer with a body of known length, byte for byte as Beast's serializer writes
// it (the status line from the version's minor digit, the three digits of the status and the
// reason; then the fields in the message's order; then the empty line); the body follows it on
// the wire unchanged. Written here because Beast's own walk over its buffer sequence costs more
// than the answer's bytes.
std::string serialize_head(const AnswerHead& message) {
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

// How a request is answered.
struct Reply {
  unsigned version = 11;
  // The connection may carry another request after the answer. Beast marks the answer with it
  // but does not report the difference, so the connection loop learns it from here.
  bool keep_alive = false;
  bool without_body = false;  // see answers_without_body
};

// A request read off the connection, or, when there is none, how the connection ends.
struct Incoming {
  std::optional<Request> request;
  Reply reply;
  After end = After::cut;  // without a request
  // Answered on its head alone, its body unread: the connection's last answer.
  std::optional<Response> refusal;
  // The body's share of the server's body budget, held until the handler is done with it.
  BudgetHold body_held;
};

enum class Protocol {
  http1,  // the connection goes on with HTTP/1.1 requests
  done    // HTTP/2 served the connection, or it ended before its first bytes told
};

enum class Preface { no, partial, full };

Preface preface_match(const beast::flat_buffer& buffer) {
  std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
  const std::size_t common = std::min(seen.size(), h2_preface.size());
  if (seen.substr(0, common) != h2_preface.substr(0, common)) return Preface::no;
  return seen.size() < h2_preface.size() ? Preface::partial : Preface::full;
}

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

// Lifts the stream's time limit when a streamed answer ends, however it ends.
struct NoLimitAfter {
  explicit NoLimitAfter(beast::tcp_stream& stream) : stream(stream) {}
  NoLimitAfter(const NoLimitAfter&) = delete;
  NoLimitAfter& operator=(const NoLimitAfter&) = delete;
  beast::tcp_stream& stream;
  // Cancelling a timer reports no error it could throw for.
  ~NoLimitAfter() { stream.expires_never(); }  // NOLINT(bugprone-exception-escape)
};

class Http1Connection {
 public:
  Http1Connection(tcp::socket socket, std::shared_ptr<const ServerShare> share,
                  std::shared_ptr<ConnectionPlace> place)
      : share_(std::move(share)),
        limits_(share_->limits),
        place_(std::move(place)),
        stream_(std::move(socket)),
        presence_(stream_.socket()) {
    // Ends a wait for the body budget as well as the socket's reads and writes.
    place_->close = [this] {
      stream_.cancel();
      budget_stop_.emit(asio::cancellation_type::all);
    };
  }
  Http1Connection(const Http1Connection&) = delete;
  Http1Connection& operator=(const Http1Connection&) = delete;
  ~Http1Connection() { place_->close = nullptr; }

  // Reads requests and answers them, one after another, until the connection ends.
  asio::awaitable<void> run();

 private:
  // A client that opens HTTP/2 directly starts with the preface; anything else is HTTP/1.1.
  // `buffer_` holds the connection's first bytes; with the preface the connection is handed to
  // the HTTP/2 session and served to its end.
  asio::awaitable<Protocol> sniff_protocol();

  // Reads the head (answering `Expect: 100-continue`) and the body of the request that
  // `buffer_` begins. A head or body too large, or a body cut short, still gives a request,
  // flagged; malformed framing is answered with 400 here and gives none; a head that the head
  // judge answers gives that answer and no request, and one whose route takes no body gives
  // the request without reading its body, as the connection's last.
  asio::awaitable<Incoming> read_request();

  // The request whose head `parser` holds, its body still to come, as the head judge decides
  // it: answered (a refusal) or taken up without its body. None when its body is to be read.
  // `judged` keeps what the judge attached to the head (the guards' verdict and claims) for a
  // request whose body is read next.
  std::optional<Incoming> judge_head(RequestParser& parser, Request& judged);

  // Reads the rest of the body into `parser`, in steps, so that the connection counts as
  // stalled (and may be closed to make room) while too few bytes come. Before each step the
  // bytes it may add are taken from the server's body budget into `held`; while the budget has
  // no room the connection reads nothing (and so makes no progress either).
  asio::awaitable<boost::system::error_code> read_body(RequestParser& parser, BudgetHold& held);

  // Writes one answer, by the kind of its body.
  asio::awaitable<After> write_response(Response response, Reply reply);
  // A status without content: the head alone.
  asio::awaitable<After> write_no_content(Response response, Reply reply);
  // A body of known length, declared in the head.
  asio::awaitable<After> write_whole(Response response, Reply reply);
  // A streamed body: chunked, or (HTTP/1.0) ended by the end of the connection.
  asio::awaitable<After> write_stream(Response response, Reply reply);
  // Writes the head and a body of known length, in slices, each of them progress.
  asio::awaitable<bool> write_in_slices(std::string_view head_bytes, std::string_view body);
  // The answer to a request whose framing cannot be read: nothing after it can be trusted
  // either.
  asio::awaitable<After> write_bad_request();

  // After the connection's last answer: ends our side, then reads and drops what the client
  // still sends, for a bounded time and amount.
  asio::awaitable<void> linger();

  // Waiting for a request: nothing of one has been handled yet, so closing loses nothing.
  void mark_waiting() {
    place_->leaving.store(false);
    place_->evictable_from(SteadyClock::now() + limits_.crowded_wait);
  }
  void mark_busy() {
    place_->leaving.store(false);
    place_->busy();
  }
  // While an answer goes out the connection counts as stalled unless the client takes it: a
  // client that reads nothing may be closed to make room, and a streamed answer it takes
  // nothing of for the idle limit is cut.
  void mark_sending() { place_->evictable_from(SteadyClock::now() + stall_wait); }
  // Before each write of a streamed answer: it must make progress within the idle limit.
  void arm_stream_write() {
    mark_sending();
    stream_.expires_after(limits_.idle_timeout);
  }

  std::shared_ptr<const ServerShare> share_;
  const ServerLimits& limits_;
  std::shared_ptr<ConnectionPlace> place_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  asio::cancellation_signal budget_stop_;
  SocketPresence presence_;
};

asio::awaitable<void> Http1Connection::run() {
  // Only an answer that went out whole, on a connection that carries no more, is lingered over.
  After after = After::cut;
  for (bool first = true;; first = false) {
    mark_waiting();
    // Between requests the connection may idle for a while; once a request begins, its head
    // must arrive within the header limit.
    if (buffer_.size() == 0) {
      stream_.expires_after(first ? limits_.header_timeout : limits_.idle_timeout);
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(8192), nothrow);
      if (ec || place_->evicted) break;
      buffer_.commit(n);
    }
    if (first) {
      const Protocol protocol = co_await sniff_protocol();
      if (protocol == Protocol::done) co_return;
    }

    Incoming incoming = co_await read_request();
    if (incoming.refusal) {
      after = co_await write_response(std::move(*incoming.refusal), incoming.reply);
      break;
    }
    if (!incoming.request) {
      after = incoming.end;
      break;
    }
    // The handler runs here rather than in a coroutine of its own: one frame less per request.
    incoming.request->client = &presence_;
    Response response =
        co_await answer_or_internal_error(share_->app.get(), std::move(*incoming.request));
    incoming.body_held.release();
    after = co_await write_response(std::move(response), incoming.reply);
    if (after != After::next) break;
    after = After::cut;
  }
  if (after == After::close && !place_->evicted) {
    // The answer is out and the connection carries nothing more: whatever the client still
    // sends (the rest of a body, pipelined requests) is read and dropped, never parsed.
    mark_waiting();
    co_await linger();
  }
  boost::system::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.socket().close(ignored);
}

asio::awaitable<Protocol> Http1Connection::sniff_protocol() {
  Preface seen = preface_match(buffer_);
  while (seen == Preface::partial) {
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(8192), nothrow);
    if (ec || place_->evicted) co_return Protocol::done;
    buffer_.commit(n);
    seen = preface_match(buffer_);
  }
  if (seen == Preface::no) co_return Protocol::http1;
  place_->close = nullptr;  // the session closes its own stream
  std::string received(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  co_await serve_h2(std::move(stream_), std::move(received), share_, place_);
  co_return Protocol::done;
}

asio::awaitable<Incoming> Http1Connection::read_request() {
  RequestParser parser;
  configure_parser(
      parser, ReadLimits{.header_limit = limits_.header_limit, .body_limit = limits_.body_limit});
  stream_.expires_after(limits_.header_timeout);
  BodyEnd body;
  {
    auto [ec, n] = co_await wire::async_read_header(stream_, buffer_, parser, nothrow);
    if (place_->evicted) co_return Incoming{};
    mark_busy();
    const HeadFailure failure = ec ? classify_head_failure(ec) : HeadFailure::closed;
    if (ec && failure == HeadFailure::too_large) {
      body.kind = BodyEnd::Kind::too_large;
    } else if (ec) {
      Incoming none;
      if (failure == HeadFailure::bad_request) none.end = co_await write_bad_request();
      co_return none;
    }
  }
  BudgetHold held(share_->body_budget.get());
  Request judged;
  if (body.kind == BodyEnd::Kind::whole && !parser.is_done()) {
    // A request that its head alone decides gets its answer now, and one whose route takes no
    // body is answered from its head: either way its body is never awaited, nor kept.
    if (std::optional<Incoming> early = judge_head(parser, judged)) co_return std::move(*early);
    if (auto expect = parser.get().find(wire::field::expect);
        expect != parser.get().end() && iequals(expect->value(), "100-continue")) {
      static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(go_on), nothrow);
      if (ec) co_return Incoming{};
    }
    stream_.expires_after(limits_.body_timeout);
    const boost::system::error_code ec = co_await read_body(parser, held);
    if (place_->evicted) co_return Incoming{};
    mark_busy();
    if (ec) {
      const BodyFailure failure = classify_body_failure(ec);
      if (failure == BodyFailure::bad_request || failure == BodyFailure::closed) {
        Incoming none;
        if (failure == BodyFailure::bad_request) none.end = co_await write_bad_request();
        co_return none;
      }
      body = failure == BodyFailure::too_large ? BodyEnd{.kind = BodyEnd::Kind::too_large}
                                               : cut_short_body();
    }
  }
  stream_.expires_never();

  auto& message = parser.get();
  Incoming incoming{
      .reply = {.version = message.version(), .keep_alive = keeps_alive(message, body)},
      .body_held = std::move(held)};
  incoming.request = to_request(message, body);
  incoming.request->guards_passed = judged.guards_passed;
  incoming.request->claims = std::move(judged.claims);
  incoming.reply.without_body = answers_without_body(*incoming.request);
  co_return incoming;
}

std::optional<Incoming> Http1Connection::judge_head(RequestParser& parser, Request& judged) {
  if (!share_->on_head) return std::nullopt;
  Request head = to_request(parser.get(), BodyEnd{});
  HeadVerdict verdict = judge_before_body(share_->on_head.get(), head);
  if (verdict.kind == HeadVerdict::Kind::read_body) {
    judged.guards_passed = head.guards_passed;
    judged.claims = std::move(head.claims);
    return std::nullopt;
  }
  stream_.expires_never();
  // Either way the answer is the connection's last.
  Incoming early{
      .reply = {.version = parser.get().version(), .without_body = answers_without_body(head)}};
  if (verdict.kind == HeadVerdict::Kind::answered)
    early.refusal = std::move(verdict.answer);
  else
    early.request = std::move(head);
  return early;
}

asio::awaitable<boost::system::error_code> Http1Connection::read_body(RequestParser& parser,
                                                                      BudgetHold& held) {
  // The most one read adds: Beast reads at most this much into the buffer at a time.
  constexpr std::size_t read_step = 64 * 1024;
  const auto deadline = SteadyClock::now() + limits_.body_timeout;
  ProgressMeter meter;
  place_->evictable_from(SteadyClock::now() + stall_wait);
  // A body of declared length takes its whole share before any of it is read: a request let in
  // can always finish, so requests that wait for room wait only for others to finish, never
  // for each other. A chunked body takes its share as it comes.
  const boost::optional<std::uint64_t> declared = parser.content_length();
  while (!parser.is_done()) {
    // What the request holds after the next read, at most: its body so far (or all of it), what
    // waits in the buffer, and the read.
    const std::size_t after_read =
        (declared ? static_cast<std::size_t>(*declared) : parser.get().body().size()) +
        buffer_.size() + read_step;
    if (after_read > held.bytes()) {
      const std::size_t more = after_read - held.bytes();
      if (!co_await share_->body_budget->take(more, deadline, budget_stop_.slot(),
                                              client_has_ended(stream_.socket()))) {
        // A client that ended its side while it waited has cut its body short, as one whose
        // end is read would have.
        if (sys::tcp_peer_has_ended(stream_.socket().native_handle()))
          co_return wire::error::partial_message;
        co_return asio::error::timed_out;
      }
      held.taken(more);
    }
    auto [ec, n] = co_await wire::async_read_some(stream_, buffer_, parser, nothrow);
    if (ec) co_return ec;
    if (meter.add(n)) place_->evictable_from(SteadyClock::now() + stall_wait);
  }
  co_return boost::system::error_code();
}

// Not a coroutine: it hands over the coroutine of the body's kind, so an answer costs one frame.
asio::awaitable<After> Http1Connection::write_response(Response response, Reply reply) {
  switch (prepare_answer(response)) {
    case AnswerBody::none:
      return write_no_content(std::move(response), reply);
    case AnswerBody::whole:
      return write_whole(std::move(response), reply);
    case AnswerBody::stream:
      break;
  }
  return write_stream(std::move(response), reply);
}

asio::awaitable<After> Http1Connection::write_no_content(Response response, Reply reply) {
  // A length or a chunked end would be read as the start of the next answer.
  AnswerHead message = answer_head(response, reply.version);
  message.keep_alive(reply.keep_alive);
  const std::string head_bytes = serialize_head(message);
  const bool ok = co_await write_in_slices(head_bytes, {});
  co_return after_write(ok, reply.keep_alive);
}

asio::awaitable<After> Http1Connection::write_whole(Response response, Reply reply) {
  const std::string& body = std::get<std::string>(response.body);
  AnswerHead message = answer_head(response, reply.version);
  message.keep_alive(reply.keep_alive);
  message.content_length(body.size());
  // The head is serialized into one buffer and written with the body in gathering writes:
  // that costs less than Beast's write operation walking its buffer sequence piece by piece,
  // and the body, which may be large, is not copied.
  const std::string head_bytes = serialize_head(message);
  const bool ok =
      co_await write_in_slices(head_bytes, reply.without_body ? std::string_view() : body);
  co_return after_write(ok, reply.keep_alive);
}

asio::awaitable<After> Http1Connection::write_stream(Response response, Reply reply) {
  auto body = std::get<std::shared_ptr<BodyStream>>(std::move(response.body));
  // Without chunked coding (HTTP/1.0) only the end of the connection ends the body.
  const bool chunked = reply.version >= 11;
  const bool reusable = reply.keep_alive && chunked;
  AnswerHead message = answer_head(response, reply.version);
  message.keep_alive(reusable);
  if (chunked) message.chunked(true);
  wire::response_serializer<wire::empty_body> serializer{message};
  // Each write must make progress within the idle limit; the source may take its time.
  const NoLimitAfter no_limit_after{stream_};
  arm_stream_write();
  {
    auto [ec, n] = co_await wire::async_write_header(stream_, serializer, nothrow);
    if (ec) co_return After::cut;
  }
  if (reply.without_body) co_return after_write(true, reusable);
  // Each piece is asked for only after the previous one is written: a slow reader slows the
  // producer instead of growing our memory.
  while (true) {
    place_->busy();
    stream_.expires_never();
    auto piece = co_await body->next();
    if (!piece) co_return After::cut;  // the client must not see a clean end
    if (!*piece) break;
    if ((*piece)->empty()) continue;
    arm_stream_write();
    boost::system::error_code ec;
    if (chunked)
      std::tie(ec, std::ignore) =
          co_await asio::async_write(stream_, wire::make_chunk(asio::buffer(**piece)), nothrow);
    else
      std::tie(ec, std::ignore) =
          co_await asio::async_write(stream_, asio::buffer(**piece), nothrow);
    if (ec) co_return After::cut;
    body->give_back(std::move(**piece));
  }
  if (!chunked) co_return after_write(true, false);
  arm_stream_write();
  auto [ec, n] = co_await asio::async_write(stream_, wire::make_chunk_last(), nothrow);
  co_return after_write(!ec, reusable);
}

asio::awaitable<bool> Http1Connection::write_in_slices(std::string_view head_bytes,
                                                       std::string_view body) {
  constexpr std::size_t slice = 1024 * 1024;
  // What a socket's send buffer takes at once even from a client that reads nothing: an answer
  // up to this size is written without a timer. A larger one may wait on such a client, so each
  // slice of it must go within the idle limit, as each piece of a streamed answer must.
  constexpr std::size_t untimed = 16 * 1024;
  const bool timed = body.size() > untimed;
  std::optional<NoLimitAfter> no_limit_after;
  if (timed) no_limit_after.emplace(stream_);
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(slice, body.size() - at);
    const std::array<asio::const_buffer, 2> bytes{
        at == 0 ? asio::buffer(head_bytes) : asio::const_buffer(),
        asio::buffer(body.substr(at, n))};
    mark_sending();
    std::tuple<beast::error_code, std::size_t> written;
    if (timed) {
      stream_.expires_after(limits_.idle_timeout);
      written = co_await asio::async_write(stream_, bytes, nothrow);
    } else {
      written = co_await asio::async_write(stream_.socket(), bytes, nothrow);
    }
    if (std::get<0>(written)) co_return false;
    at += n;
  } while (at < body.size());
  place_->busy();
  co_return true;
}

asio::awaitable<After> Http1Connection::write_bad_request() {
  AnswerHead bad = answer_head(Response::empty(400), 11);
  bad.keep_alive(false);
  bad.content_length(0);
  stream_.expires_after(limits_.header_timeout);
  auto [ec, n] = co_await wire::async_write(stream_, bad, nothrow);
  co_return ec ? After::cut : After::close;
}

asio::awaitable<void> Http1Connection::linger() {
  // Ending our side first tells the client the answer is complete; closing while its bytes are
  // still arriving would make the system answer them with a reset, which can destroy the answer
  // in the client's receive buffer before it is read.
  boost::system::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Nothing is lost by closing it: when the server is full, it is the first to go.
  place_->lingering.store(true);
  place_->evictable_from(SteadyClock::now());
  const auto until = std::chrono::steady_clock::now() + limits_.linger_time;
  std::string scratch(16 * 1024, '\0');
  std::size_t dropped = 0;
  while (dropped < limits_.linger_bytes) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    stream_.expires_after(
        std::min<std::chrono::steady_clock::duration>(left, limits_.linger_quiet));
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(scratch), nothrow);
    if (ec || place_->evicted) break;
    dropped += n;
  }
}

}  // namespace

asio::awaitable<void> serve_http1(tcp::socket socket, std::shared_ptr<const ServerShare> share,
                                  std::shared_ptr<ConnectionPlace> place) {
  Http1Connection connection(std::move(socket), std::move(share), std::move(place));
  co_await connection.run();
}

}  // namespace support::http
