#include "support/http/h2.h"

#include <nghttp2/nghttp2.h>

#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/log.h"
#include "support/text.h"

namespace support::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view log_target = "nimo_bridge::http";
constexpr std::uint32_t max_concurrent_streams = 100;
// A streamed body is pulled from its source only while less than this waits to be sent.
constexpr std::size_t stream_high_water = 256 * 1024;

// A timer that never fires on its own: cancel() wakes whoever waits on it. Waits and wake-ups
// run on the connection's strand, so a check followed by a wait cannot miss a wake-up.
struct Signal {
  explicit Signal(const asio::any_io_executor& executor)
      : timer(executor, asio::steady_timer::time_point::max()) {}
  void notify() { timer.cancel(); }
  asio::awaitable<void> wait() {
    timer.expires_at(asio::steady_timer::time_point::max());
    co_await timer.async_wait(nothrow);
  }
  asio::steady_timer timer;
};

// Headers that belong to one HTTP/1.1 connection and are forbidden in HTTP/2.
bool connection_specific(std::string_view name) {
  return iequals(name, "connection") || iequals(name, "keep-alive") ||
         iequals(name, "proxy-connection") || iequals(name, "transfer-encoding") ||
         iequals(name, "upgrade") || iequals(name, "te") || iequals(name, "host");
}

struct Stream {
  explicit Stream(std::int32_t stream_id, const asio::any_io_executor& executor)
      : id(stream_id), drained(executor) {}
  std::int32_t id;
  Request request;
  std::size_t header_bytes = 0;
  bool dispatched = false;
  bool closed = false;
  bool head = false;
  // The answer's body as far as it is known and not framed yet, piece by piece as it came;
  // `sent` bytes of the first piece are framed already. A framed piece is dropped, not kept
  // growing behind the rest, and the last one is held in `spent` for the source to reuse.
  std::deque<std::string> out;
  std::size_t sent = 0;
  std::size_t unframed = 0;
  std::string spent;
  bool out_done = false;
  bool deferred = false;
  Signal drained;

  [[nodiscard]] std::size_t pending() const { return unframed; }
  void add(std::string piece) {
    unframed += piece.size();
    out.push_back(std::move(piece));
  }
  /// Copies up to `length` unframed bytes to `to`; how many.
  std::size_t take(std::uint8_t* to, std::size_t length) {
    std::size_t copied = 0;
    while (copied < length && !out.empty()) {
      std::string& first = out.front();
      const std::size_t n = std::min(length - copied, first.size() - sent);
      std::memcpy(to + copied, first.data() + sent, n);
      copied += n;
      sent += n;
      if (sent < first.size()) break;
      spent = std::move(first);
      out.pop_front();
      sent = 0;
    }
    unframed -= copied;
    return copied;
  }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(beast::tcp_stream stream, std::shared_ptr<const Handler> app, ServerLimits limits)
      : stream_(std::move(stream)),
        app_(std::move(app)),
        limits_(limits),
        writer_wake_(stream_.get_executor()) {}
  ~Session() {
    if (session_) nghttp2_session_del(session_);
  }

  static asio::awaitable<void> run(std::shared_ptr<Session> self, std::string received);

 private:
  static asio::awaitable<void> write_loop(std::shared_ptr<Session> self);
  static asio::awaitable<void> serve_stream(std::shared_ptr<Session> self,
                                            std::shared_ptr<Stream> stream);
  static asio::awaitable<void> pump_body(std::shared_ptr<Session> self,
                                         std::shared_ptr<Stream> stream,
                                         std::shared_ptr<BodyStream> source);

  bool start();
  bool feed(const char* data, std::size_t size);
  void submit(const std::shared_ptr<Stream>& stream, const Response& response,
              std::optional<std::size_t> content_length, bool with_body);
  static asio::awaitable<void> watchdog(std::shared_ptr<Session> self);
  void finish();

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                       void* user);
  static int on_data_chunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data,
                           size_t len, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user);
  static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                           uint32_t* data_flags, nghttp2_data_source* source, void* user);

  std::shared_ptr<Stream> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  beast::tcp_stream stream_;
  std::shared_ptr<const Handler> app_;
  ServerLimits limits_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  Signal writer_wake_;
  bool ended_ = false;
  std::chrono::steady_clock::time_point last_activity_ = std::chrono::steady_clock::now();
};

bool Session::start() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  nghttp2_option_set_max_settings(option, 32);
  nghttp2_option_set_max_outbound_ack(option, 1000);
  nghttp2_option_set_stream_reset_rate_limit(option, 1000, 33);
  nghttp2_option_set_max_continuations(option, 8);
  const int created = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) return false;
  const std::array<nghttp2_settings_entry, 3> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_concurrent_streams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits_.header_limit},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
  }};
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) ==
         0;
}

bool Session::feed(const char* data, std::size_t size) {
  const ssize_t used =
      nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data), size);
  if (used < 0) {
    log::debug(log_target, "http/2 connection closed: {}", nghttp2_strerror(int(used)));
    return false;
  }
  last_activity_ = std::chrono::steady_clock::now();
  writer_wake_.notify();
  return true;
}

int Session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto stream = std::make_shared<Stream>(frame->hd.stream_id, self->stream_.get_executor());
  self->streams_[frame->hd.stream_id] = std::move(stream);
  return 0;
}

int Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* self = static_cast<Session*>(user);
  auto stream = self->find(frame->hd.stream_id);
  if (!stream) return 0;
  stream->header_bytes += namelen + valuelen + 32;
  if (stream->header_bytes > self->limits_.header_limit)
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::string_view key(reinterpret_cast<const char*>(name), namelen);
  std::string text(reinterpret_cast<const char*>(value), valuelen);
  Request& request = stream->request;
  if (key == ":method") {
    request.method = std::move(text);
  } else if (key == ":path") {
    request.target = std::move(text);
    std::string_view target = request.target;
    auto q = target.find('?');
    request.path = std::string(target.substr(0, q));
    request.query = q == target.npos ? std::string() : std::string(target.substr(q + 1));
  } else if (key == ":authority") {
    // The authority stands where HTTP/1.1 puts Host, so the Host check applies unchanged.
    request.headers.set("host", std::move(text));
  } else if (key == "host") {
    // A host that names another site than the authority is kept beside it, so that the Host
    // check refuses the request as naming no single host.
    auto known = request.headers.get("host");
    if (!known || !iequals(*known, text)) request.headers.add("host", std::move(text));
  } else if (!key.starts_with(':')) {
    request.headers.add(std::string(key), std::move(text));
  }
  return 0;
}

int Session::on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                           size_t len, void* user) {
  auto* self = static_cast<Session*>(user);
  auto stream = self->find(stream_id);
  if (!stream || stream->request.body_too_large) return 0;
  if (stream->request.body.size() + len > self->limits_.body_limit) {
    stream->request.body_too_large = true;
    stream->request.body.clear();
    return 0;
  }
  stream->request.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Session*>(user);
  const bool request_ends = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
  if (!request_ends) return 0;
  auto stream = self->find(frame->hd.stream_id);
  if (!stream || stream->dispatched) return 0;
  stream->dispatched = true;
  asio::co_spawn(self->stream_.get_executor(), serve_stream(self->shared_from_this(), stream),
                 asio::detached);
  return 0;
}

int Session::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
  auto* self = static_cast<Session*>(user);
  if (auto stream = self->find(stream_id)) {
    // The client went away or the answer is complete: a pump waiting for room stops, which
    // drops its source and so ends the upstream transfer.
    stream->closed = true;
    stream->drained.notify();
    self->streams_.erase(stream_id);
    self->last_activity_ = std::chrono::steady_clock::now();
  }
  return 0;
}

ssize_t Session::read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                           uint32_t* data_flags, nghttp2_data_source*, void* user) {
  auto* self = static_cast<Session*>(user);
  auto stream = self->find(stream_id);
  if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::size_t n = stream->take(buf, length);
  if (stream->pending() < stream_high_water) stream->drained.notify();
  if (n == 0 && !stream->out_done) {
    stream->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  if (stream->out_done && stream->pending() == 0) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return ssize_t(n);
}

void Session::submit(const std::shared_ptr<Stream>& stream, const Response& response,
                     std::optional<std::size_t> content_length, bool with_body) {
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(response.status));
  for (const auto& header : response.headers) {
    if (connection_specific(header.name)) continue;
    std::string value;
    for (char c : header.value)
      if (c != '\r' && c != '\n' && c != '\0') value += c;
    fields.emplace_back(text::ascii_lower(header.name), std::move(value));
  }
  if (content_length) fields.emplace_back("content-length", std::to_string(*content_length));
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [name, value] : fields)
    nva.push_back({reinterpret_cast<uint8_t*>(name.data()),
                   reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  nghttp2_data_provider provider{};
  provider.read_callback = read_body;
  nghttp2_submit_response(session_, stream->id, nva.data(), nva.size(),
                          with_body ? &provider : nullptr);
  writer_wake_.notify();
}

asio::awaitable<void> Session::serve_stream(std::shared_ptr<Session> self,
                                            std::shared_ptr<Stream> stream) {
  const bool head = stream->request.method == "HEAD";
  Response response = co_await answer_or_internal_error(self->app_, std::move(stream->request));
  if (stream->closed || self->ended_) co_return;
  if (!response.is_stream()) {
    std::string& body = std::get<std::string>(response.body);
    const std::size_t size = body.size();
    stream->add(std::move(body));
    stream->out_done = true;
    self->submit(stream, response, size, !head && size > 0);
    co_return;
  }
  auto source = std::get<std::shared_ptr<BodyStream>>(response.body);
  self->submit(stream, response, std::nullopt, !head);
  if (head) co_return;
  co_await pump_body(self, stream, std::move(source));
}

asio::awaitable<void> Session::pump_body(std::shared_ptr<Session> self,
                                         std::shared_ptr<Stream> stream,
                                         std::shared_ptr<BodyStream> source) {
  while (!stream->closed && !self->ended_) {
    if (stream->pending() >= stream_high_water) {
      co_await stream->drained.wait();
      continue;
    }
    auto piece = co_await source->next();
    if (stream->closed || self->ended_) co_return;
    if (!piece) {
      // A failure mid-stream must not look like a complete answer.
      nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, stream->id,
                                NGHTTP2_INTERNAL_ERROR);
    } else if (!*piece) {
      stream->out_done = true;
    } else {
      stream->add(std::move(**piece));
      source->give_back(std::exchange(stream->spent, std::string()));
    }
    if (stream->deferred) {
      stream->deferred = false;
      nghttp2_session_resume_data(self->session_, stream->id);
    }
    self->writer_wake_.notify();
    if (!piece || !*piece) co_return;
  }
}

asio::awaitable<void> Session::write_loop(std::shared_ptr<Session> self) {
  std::string batch;
  while (!self->ended_) {
    batch.clear();
    while (batch.size() < 64 * 1024) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(self->session_, &data);
      if (n < 0) {
        self->finish();
        co_return;
      }
      if (n == 0) break;
      batch.append(reinterpret_cast<const char*>(data), std::size_t(n));
    }
    if (!batch.empty()) {
      auto [ec, written] = co_await asio::async_write(self->stream_, asio::buffer(batch), nothrow);
      if (ec) {
        self->finish();
        co_return;
      }
      continue;
    }
    if (!nghttp2_session_want_read(self->session_) && !nghttp2_session_want_write(self->session_)) {
      self->finish();
      co_return;
    }
    co_await self->writer_wake_.wait();
  }
}

void Session::finish() {
  if (ended_) return;
  ended_ = true;
  for (auto& [id, stream] : streams_) {
    stream->closed = true;
    stream->drained.notify();
  }
  streams_.clear();
  boost::system::error_code ignored;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
  writer_wake_.notify();
}

// An open connection with nothing under way may idle only so long; a request being served or
// an answer being streamed keeps it open however long it takes.
asio::awaitable<void> Session::watchdog(std::shared_ptr<Session> self) {
  asio::steady_timer timer(self->stream_.get_executor());
  while (!self->ended_) {
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(nothrow);
    if (self->streams_.empty() &&
        std::chrono::steady_clock::now() - self->last_activity_ >= self->limits_.idle_timeout)
      self->finish();
  }
}

asio::awaitable<void> Session::run(std::shared_ptr<Session> self, std::string received) {
  if (!self->start()) co_return;
  self->stream_.expires_never();
  asio::co_spawn(self->stream_.get_executor(), write_loop(self), asio::detached);
  asio::co_spawn(self->stream_.get_executor(), watchdog(self), asio::detached);
  if (!self->feed(received.data(), received.size())) {
    self->finish();
    co_return;
  }
  std::array<char, 16 * 1024> buffer{};
  while (!self->ended_) {
    auto [ec, n] = co_await self->stream_.async_read_some(asio::buffer(buffer), nothrow);
    if (ec || !self->feed(buffer.data(), n)) break;
  }
  self->finish();
}

}  // namespace

asio::awaitable<void> serve_h2(beast::tcp_stream stream, std::string received,
                               std::shared_ptr<const Handler> app, ServerLimits limits) {
  auto session = std::make_shared<Session>(std::move(stream), std::move(app), limits);
  co_await Session::run(session, std::move(received));
}

}  // namespace support::http
