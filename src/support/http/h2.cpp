#include "support/http/h2.h"

#include <nghttp2/nghttp2.h>

#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/http/answer.h"
#include "support/log.h"
#include "support/text.h"

namespace support::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view h2_log = "nimo_bridge::http";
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

struct Stream final : ClientPresence {
  explicit Stream(std::int32_t stream_id, const asio::any_io_executor& executor)
      : id(stream_id), opened(SteadyClock::now()), drained(executor) {}
  std::int32_t id;
  Request request;
  std::size_t header_bytes = 0;
  // The request's progress: its head is whole, then its body (END_STREAM).
  SteadyClock::time_point opened;
  std::optional<SteadyClock::time_point> head_at;
  bool dispatched = false;  // the body is whole, or the request was answered on its head
  // Answered on its head alone (a refusal, or a route that takes no body): what else it sends
  // is dropped, and the stream is reset once the answer is out.
  bool on_head = false;
  bool closed = false;
  // Body bytes held against the connection's budget, and those of them whose window is not
  // open again yet.
  std::size_t held = 0;
  std::size_t owed = 0;
  // Since when the answer's oldest unframed bytes have waited without the peer's window letting
  // any of them go.
  SteadyClock::time_point stalled_since;
  std::optional<std::stop_source> gone;

  std::stop_token watch() override {
    if (!gone) gone.emplace();
    if (closed) gone->request_stop();
    return gone->get_token();
  }
  void end() {
    closed = true;
    if (gone) gone->request_stop();
    drained.notify();
  }
  // The answer's body as far as it is known and not framed yet, piece by piece as it came;
  // `sent` bytes of the first piece are framed already. A framed piece is dropped, not kept
  // growing behind the rest, and the last one is held in `spent` for the source to reuse.
  std::deque<std::string> out;
  std::size_t sent = 0;
  std::size_t unframed = 0;
  std::string spent;
  bool out_done = false;
  bool deferred = false;
  // The source waits for the peer: its window for the stream, or the connection's budget.
  bool held_back = false;
  Signal drained;

  [[nodiscard]] std::size_t pending() const { return unframed; }
  void add(std::string piece) {
    if (unframed == 0) stalled_since = SteadyClock::now();
    unframed += piece.size();
    out.push_back(std::move(piece));
  }
  /// Copies up to `length` unframed bytes to `to`; how many.
  std::size_t take(std::uint8_t* to, std::size_t length) {
    std::size_t copied = 0;
    while (copied < length && !out.empty()) {
      std::string& first = out.front();
      const std::size_t n = std::min(length - copied, first.size() - sent);
      // NOLINTNEXTLINE(bugprone-not-null-terminated-result): frame bytes, not a C string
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
  Session(beast::tcp_stream stream, std::shared_ptr<const ServerShare> share,
          std::shared_ptr<ConnectionPlace> place)
      : stream_(std::move(stream)),
        share_(std::move(share)),
        limits_(share_->limits),
        body_budget_(*share_->body_budget),
        place_(std::move(place)),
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
  void submit_whole(const std::shared_ptr<Stream>& stream, Response response, bool head);
  static asio::awaitable<void> watchdog(std::shared_ptr<Session> self);
  void enforce_time_limits(SteadyClock::time_point now);
  void reset(std::int32_t stream_id, std::uint32_t error_code);
  void finish();

  // The accept loop's view: busy while a handler or a body source works; otherwise evictable
  // once idle a moment, or once no progress has been made for a while.
  void update_place();
  void progress() { progress_at_ = SteadyClock::now(); }
  void busy_begin() {
    ++busy_;
    update_place();
  }
  void busy_end() {
    --busy_;
    update_place();
  }

  // The body budget: bytes held by each stream's request until its answer is given, and the
  // windows opened again only while the sum is within the budget.
  void hold(Stream& stream, std::size_t n);
  void release(Stream& stream);
  void pay(Stream& stream);
  void settle();

  // The answer budget: what the peer's windows keep waiting of the answers, whether a stream's
  // source may give its next piece now, and the wake-up of the sources that wait for room.
  [[nodiscard]] std::size_t window(const Stream& stream) const;
  [[nodiscard]] std::size_t parked() const;
  [[nodiscard]] bool may_pull(const Stream& stream) const;
  void wake_held_back();

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                       void* user);
  static int on_data_chunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data,
                           size_t len, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                           uint32_t* data_flags, nghttp2_data_source* source, void* user);

  std::shared_ptr<Stream> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  beast::tcp_stream stream_;
  std::shared_ptr<const ServerShare> share_;
  const ServerLimits& limits_;
  BodyBudget& body_budget_;
  std::shared_ptr<ConnectionPlace> place_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  Signal writer_wake_;
  bool ended_ = false;
  // Since when no stream has been open (the idle limit), and when the last progress was made.
  SteadyClock::time_point idle_since_ = SteadyClock::now();
  SteadyClock::time_point progress_at_ = SteadyClock::now();
  std::optional<SteadyClock::time_point> writing_since_;
  ProgressMeter received_;
  ProgressMeter sent_;
  int busy_ = 0;
  std::size_t held_ = 0;        // body bytes held, over every stream
  std::size_t owed_ = 0;        // of them, those whose window is still closed
  std::size_t dispatched_ = 0;  // of them, those of requests that handlers are answering
};

bool Session::start() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  nghttp2_option_set_max_settings(option, 32);
  nghttp2_option_set_max_outbound_ack(option, 1000);
  nghttp2_option_set_stream_reset_rate_limit(option, 1000, 33);
  nghttp2_option_set_max_continuations(option, 8);
  // Windows open again only as the body budget allows (see settle).
  nghttp2_option_set_no_auto_window_update(option, 1);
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
    log::debug(h2_log, "http/2 connection closed: {}", nghttp2_strerror(int(used)));
    return false;
  }
  update_place();
  writer_wake_.notify();
  return true;
}

void Session::update_place() {
  if (!place_) return;
  if (busy_ > 0)
    place_->busy();
  else if (streams_.empty())
    place_->evictable_from(idle_since_ + limits_.crowded_wait);
  else
    place_->evictable_from(progress_at_ + stall_wait);
}

void Session::hold(Stream& stream, std::size_t n) {
  stream.held += n;
  held_ += n;
  // The bytes are here already (the window let them come): they count at once.
  const bool room = body_budget_.add(n);
  if (held_ <= limits_.connection_body_budget && owed_ == 0 && room) {
    nghttp2_session_consume(session_, stream.id, n);
    return;
  }
  stream.owed += n;
  owed_ += n;
  settle();
}

void Session::pay(Stream& stream) {
  if (stream.owed == 0) return;
  nghttp2_session_consume(session_, stream.id, stream.owed);
  owed_ -= stream.owed;
  stream.owed = 0;
}

void Session::release(Stream& stream) {
  pay(stream);
  body_budget_.give_back(stream.held);
  held_ -= stream.held;
  if (stream.dispatched) dispatched_ -= std::min(dispatched_, stream.held);
  stream.held = 0;
  settle();
}

void Session::settle() {
  if (owed_ == 0) return;
  // Past the server's budget no window opens, whichever connection holds the bytes; the
  // watchdog looks again each second.
  if (!body_budget_.has_room()) return;
  if (held_ <= limits_.connection_body_budget) {
    for (auto& [id, stream] : streams_) pay(*stream);
    return;
  }
  // Over the budget, and no answer under way that will free some of it: the stream that began
  // first may still finish its body, so that requests cut short cannot hold the rest waiting.
  if (dispatched_ > 0) return;
  for (auto& [id, stream] : streams_) {
    if (stream->dispatched) continue;
    pay(*stream);
    return;
  }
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
  if (self->received_.add(len)) self->progress();
  auto stream = self->find(stream_id);
  const bool dropped = !stream || stream->on_head || stream->request.body_too_large;
  if (!dropped && stream->request.body.size() + len > self->limits_.body_limit) {
    stream->request.body_too_large = true;
    stream->request.body = std::string();
    self->release(*stream);
  } else if (!dropped) {
    stream->request.body.append(reinterpret_cast<const char*>(data), len);
    self->hold(*stream, len);
    return 0;
  }
  // Bytes that are not kept cost nothing: their window opens again at once.
  nghttp2_session_consume(self->session_, stream_id, len);
  return 0;
}

int Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Session*>(user);
  if (frame->hd.type == NGHTTP2_WINDOW_UPDATE || frame->hd.type == NGHTTP2_SETTINGS) {
    // A window grew (or every stream's did): sources waiting for the peer may go on, and bytes
    // kept back for a stream's end may go out.
    self->wake_held_back();
    for (auto& [id, stream] : self->streams_) {
      if (!stream->deferred || stream->pending() == 0) continue;
      stream->deferred = false;
      nghttp2_session_resume_data(self->session_, id);
    }
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto stream = self->find(frame->hd.stream_id);
  if (!stream || stream->dispatched) return 0;
  const bool request_ends = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (frame->hd.type == NGHTTP2_HEADERS && !stream->head_at) {
    stream->head_at = SteadyClock::now();
    self->progress();
    // A request that its head alone decides gets its answer now, and one whose route takes no
    // body is answered from its head: either way what it sends after is dropped.
    if (!request_ends) {
      HeadVerdict verdict = judge_before_body(self->share_->on_head.get(), stream->request);
      if (verdict.kind == HeadVerdict::Kind::answered) {
        stream->dispatched = stream->on_head = true;
        self->submit_whole(stream, std::move(*verdict.answer),
                           answers_without_body(stream->request));
        return 0;
      }
      if (verdict.kind == HeadVerdict::Kind::skip_body) {
        stream->dispatched = stream->on_head = true;
        asio::co_spawn(self->stream_.get_executor(), serve_stream(self->shared_from_this(), stream),
                       asio::detached);
        return 0;
      }
    }
  }
  if (!request_ends) return 0;
  self->progress();
  stream->dispatched = true;
  self->dispatched_ += stream->held;
  asio::co_spawn(self->stream_.get_executor(), serve_stream(self->shared_from_this(), stream),
                 asio::detached);
  return 0;
}

int Session::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
  auto* self = static_cast<Session*>(user);
  if (auto stream = self->find(stream_id)) {
    // The client went away or the answer is complete: a pump waiting for room stops, which
    // drops its source and so ends the upstream transfer; a handler that watches its client
    // learns it is gone.
    stream->end();
    self->streams_.erase(stream_id);
    self->wake_held_back();  // what it parked is gone
    // A request being answered holds its body until its handler is done with it.
    if (!stream->dispatched || stream->on_head)
      self->release(*stream);
    else
      self->pay(*stream);
    if (self->streams_.empty()) self->idle_since_ = SteadyClock::now();
    self->update_place();
  }
  return 0;
}

int Session::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Session*>(user);
  // The answer to a request answered on its head is out: the client is told to stop sending
  // its body (RFC 9113 8.1).
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
    if (auto stream = self->find(frame->hd.stream_id); stream && stream->on_head)
      nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
  return 0;
}

ssize_t Session::read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                           uint32_t* data_flags, nghttp2_data_source*, void* user) {
  auto* self = static_cast<Session*>(user);
  auto stream = self->find(stream_id);
  if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  // The end of a stream goes out with its last bytes, or alone in a frame without payload,
  // which nghttp2 sends only while the stream's window is open. Bytes that would shut it with
  // the end still unknown keep their last one back for it, so the end can follow whenever it
  // comes; a grown window or more bytes let that one go too.
  if (!stream->out_done && stream->pending() > 0 && stream->pending() <= length &&
      std::cmp_less_equal(nghttp2_session_get_stream_remote_window_size(self->session_, stream_id),
                          stream->pending()))
    length = stream->pending() - 1;
  const std::size_t n = stream->take(buf, length);
  if (n > 0) {
    stream->stalled_since = SteadyClock::now();
    if (self->sent_.add(n)) self->progress();
  }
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
  for_each_answer_field(response, [&fields](std::string_view name, std::string_view value) {
    if (!connection_specific(name)) fields.emplace_back(text::ascii_lower(name), value);
  });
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

void Session::submit_whole(const std::shared_ptr<Stream>& stream, Response response, bool head) {
  std::string& body = std::get<std::string>(response.body);
  const std::size_t size = body.size();
  stream->out_done = true;
  if (response.has_no_content()) {
    // No content and no length for it: HEADERS alone end the stream.
    submit(stream, response, std::nullopt, false);
    return;
  }
  stream->add(std::move(body));
  submit(stream, response, size, !head && size > 0);
}

asio::awaitable<void> Session::serve_stream(std::shared_ptr<Session> self,
                                            std::shared_ptr<Stream> stream) {
  const bool head = answers_without_body(stream->request);
  stream->request.client = stream.get();
  self->busy_begin();
  Response response =
      co_await answer_or_internal_error(self->share_->app, std::move(stream->request));
  const AnswerBody body = prepare_answer(response);
  self->busy_end();
  self->release(*stream);  // the handler is done with the body
  if (stream->closed || self->ended_) co_return;
  if (body == AnswerBody::none) response.body = std::string();  // its source is let go
  if (body != AnswerBody::stream) {
    self->submit_whole(stream, std::move(response), head);
    co_return;
  }
  auto source = std::get<std::shared_ptr<BodyStream>>(response.body);
  self->submit(stream, response, std::nullopt, !head);
  if (head) co_return;
  co_await pump_body(self, stream, std::move(source));
}

std::size_t Session::window(const Stream& stream) const {
  const std::int32_t own = nghttp2_session_get_stream_remote_window_size(session_, stream.id);
  const std::int32_t shared = nghttp2_session_get_remote_window_size(session_);
  return static_cast<std::size_t>(std::max(0, std::min(own, shared)));
}

std::size_t Session::parked() const {
  std::size_t sum = 0;
  for (const auto& [id, stream] : streams_) {
    const std::size_t open = window(*stream);
    if (stream->pending() > open) sum += stream->pending() - open;
  }
  return sum;
}

bool Session::may_pull(const Stream& stream) const {
  // A source gives what the peer's window would let go now, and beyond it, up to the high
  // water mark, while what waits beyond the windows of the whole connection is within its
  // budget: a source that runs ahead tells the end of its answer with the last bytes (once the
  // window is shut, not even that end could go out alone), and a peer that opens no window gets
  // little taken from the sources on its behalf, their upstreams waiting.
  if (stream.pending() >= stream_high_water) return false;
  return stream.pending() < window(stream) || parked() < limits_.connection_answer_budget;
}

void Session::wake_held_back() {
  for (auto& [id, stream] : streams_)
    if (stream->held_back) stream->drained.notify();
}

asio::awaitable<void> Session::pump_body(std::shared_ptr<Session> self,
                                         std::shared_ptr<Stream> stream,
                                         std::shared_ptr<BodyStream> source) {
  while (!stream->closed && !self->ended_) {
    if (!self->may_pull(*stream)) {
      // Waiting for the peer counts as a stall, as unframed bytes do (see enforce_time_limits).
      if (!stream->held_back) {
        if (stream->pending() == 0) stream->stalled_since = SteadyClock::now();
        // A peer that takes nothing more now (rather than a writer a piece behind) may take
        // nothing for long: the upstream stops receiving meanwhile.
        if (stream->pending() >= self->window(*stream)) source->hold_back();
      }
      stream->held_back = true;
      co_await stream->drained.wait();
      continue;
    }
    stream->held_back = false;
    self->busy_begin();
    auto piece = co_await source->next();
    self->busy_end();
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
      self->writing_since_ = SteadyClock::now();
      auto [ec, written] = co_await asio::async_write(self->stream_, asio::buffer(batch), nothrow);
      self->writing_since_.reset();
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
    stream->end();
    // The bodies it held leave the server's budget with it; a handler still at work on one
    // gives back nothing more when it is done.
    body_budget_.give_back(stream->held);
    stream->held = 0;
  }
  streams_.clear();
  if (place_) place_->close = nullptr;
  boost::system::error_code ignored;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
  writer_wake_.notify();
}

void Session::reset(std::int32_t stream_id, std::uint32_t error_code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, error_code);
  writer_wake_.notify();
}

// The limits of HTTP/1.1, per stream: a head within the header limit, a body within the body
// limit, an answer that the peer's window lets progress within the idle limit. A header block
// left unfinished stalls the whole connection (nothing else may come before its end), so it
// ends the connection; the others reset their stream.
void Session::enforce_time_limits(SteadyClock::time_point now) {
  if (writing_since_ && now - *writing_since_ >= limits_.idle_timeout) {
    finish();  // the peer reads nothing at all
    return;
  }
  std::vector<std::int32_t> expired;
  for (const auto& [id, stream] : streams_) {
    if (!stream->head_at) {
      if (now - stream->opened >= limits_.header_timeout) {
        finish();
        return;
      }
    } else if (!stream->dispatched) {
      if (now - *stream->head_at >= limits_.body_timeout) expired.push_back(id);
    } else if ((stream->pending() > 0 || stream->held_back) &&
               now - stream->stalled_since >= limits_.idle_timeout) {
      expired.push_back(id);
    }
  }
  for (std::int32_t id : expired) reset(id, NGHTTP2_CANCEL);
}

// An open connection with nothing under way may idle only so long; a request being served or
// an answer being streamed keeps it open however long it takes.
asio::awaitable<void> Session::watchdog(std::shared_ptr<Session> self) {
  asio::steady_timer timer(self->stream_.get_executor());
  while (!self->ended_) {
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(nothrow);
    if (self->ended_) break;
    const auto now = SteadyClock::now();
    if (self->streams_.empty() && now - self->idle_since_ >= self->limits_.idle_timeout) {
      self->finish();
      break;
    }
    self->enforce_time_limits(now);
    // Windows held shut while the server's body budget had no room open once it has.
    if (self->owed_ > 0) {
      self->settle();
      self->writer_wake_.notify();
    }
  }
}

asio::awaitable<void> Session::run(std::shared_ptr<Session> self, std::string received) {
  if (!self->start()) co_return;
  if (self->place_) {
    // Closed to make room: the session ends as a connection error would end it.
    self->place_->close = [session = self.get()] { session->finish(); };
    self->update_place();
  }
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
                               std::shared_ptr<const ServerShare> share,
                               std::shared_ptr<ConnectionPlace> place) {
  auto session = std::make_shared<Session>(std::move(stream), std::move(share), std::move(place));
  co_await Session::run(session, std::move(received));
}

}  // namespace support::http
