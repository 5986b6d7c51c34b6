#include "support/http/client.h"

#include <memory>
#include <mutex>
#include <stop_token>
#include <tuple>
#include <utility>

#include "support/http/curl_engine.h"
#include "support/http/curl_library.h"
#include "support/http/curl_transfer.h"
#include "support/http/transfer_state.h"

namespace support::http::client {
namespace {

using detail::BodyMode;
using detail::Engine;
using detail::Transfer;
using detail::TransferGuard;
using detail::TransferState;

constexpr std::string_view cancelled_text = "request cancelled";

/// Ends the waits of a transfer whose stop token was stopped: the next take fails.
struct StopTransfer {
  std::weak_ptr<TransferState> state;
  void operator()() const {
    const std::shared_ptr<TransferState> strong = state.lock();
    if (!strong) return;
    {
      std::lock_guard lock(strong->mutex);
      strong->stopped = true;
    }
    strong->notify();
  }
};
using StopWatch = std::unique_ptr<std::stop_callback<StopTransfer>>;

StopWatch watch_stop(const std::stop_token& stop, const std::shared_ptr<TransferState>& state) {
  if (!stop.stop_possible()) return nullptr;
  return std::make_unique<std::stop_callback<StopTransfer>>(stop, StopTransfer{state});
}

Error cancelled() { return Error{std::string(cancelled_text), ErrorKind::stopped}; }

bool stopped(TransferState& state) {
  std::lock_guard lock(state.mutex);
  return state.stopped;
}

// The coroutines below only await; these take what the I/O thread left in the state, each
// under the state's lock and never across a suspension.

/// The outcome of a whole-body transfer once it has ended.
std::optional<Result<Reply>> take_reply(TransferState& state) {
  std::lock_guard lock(state.mutex);
  std::optional<Result<Reply>> reply = std::move(state.reply);
  state.reply.reset();
  return reply;
}

/// The final response's head once it is complete, or the error that ended the transfer first.
/// The returned reply has no body yet.
std::optional<Result<StreamReply>> take_head(TransferState& state) {
  std::lock_guard lock(state.mutex);
  if (state.stopped) return std::unexpected(cancelled());
  if (state.head_ready)
    return StreamReply{.status = state.status,
                       .reason = std::move(state.reason),
                       .headers = std::move(state.headers),
                       .body = nullptr};
  if (!state.finished) return std::nullopt;
  return std::unexpected(
      state.error.value_or(Error{"http client: the transfer ended without a response"}));
}

struct Piece {
  /// The answer of next(); nothing while the transfer is still running with nothing buffered.
  std::optional<Result<std::optional<std::string>>> outcome;
  /// Taking the piece made room in a paused transfer.
  bool resume = false;
};

/// Takes what is buffered; `spare` (emptied) becomes the buffer the next bytes go to, so that
/// two buffers alternate and no piece needs memory that was never touched.
Piece take_piece(TransferState& state, std::string& spare) {
  spare.clear();
  std::lock_guard lock(state.mutex);
  Piece piece;
  // A reader that asks again takes the transfer out of its pause, whoever paused it.
  state.reading = true;
  piece.resume = std::exchange(state.paused, false);
  if (state.stopped) {
    piece.outcome = std::unexpected(cancelled());
  } else if (!state.buffered.empty()) {
    piece.outcome = std::optional<std::string>(std::exchange(state.buffered, std::move(spare)));
    spare = std::string();
  } else if (state.error) {
    piece.outcome = std::unexpected(*state.error);
  } else if (state.finished) {
    piece.outcome = std::optional<std::string>();
  }
  return piece;
}

/// The body of an open stream. Owns the transfer: destroying it cancels the transfer, which
/// closes the connection.
class CurlBodyStream final : public BodyStream {
 public:
  CurlBodyStream(std::shared_ptr<TransferState> state, TransferGuard guard, StopWatch stop)
      : state_(std::move(state)), guard_(std::move(guard)), stop_(std::move(stop)) {}

  ~CurlBodyStream() override {
    std::lock_guard lock(state_->mutex);
    state_->abandoned = true;
  }

  /// Everything that arrived since the last call (never waits for more once something is
  /// there), an empty optional at the end, or the error that cut the transfer short.
  boost::asio::awaitable<Result<std::optional<std::string>>> next() override {
    for (;;) {
      Piece piece = take_piece(*state_, spare_);
      if (piece.resume) Engine::instance().resume(guard_.id());
      if (piece.outcome) co_return std::move(*piece.outcome);
      const std::tuple<boost::system::error_code> waited = co_await detail::wait_for_change(state_);
      if (std::get<0>(waited)) co_return fail("{}", cancelled_text);
    }
  }

  void give_back(std::string piece) override {
    if (piece.capacity() > spare_.capacity()) spare_ = std::move(piece);
  }

  /// Pauses the transfer now rather than once its hold is full: while the reader waits, what
  /// the upstream sends stays in its socket, not in this process.
  void hold_back() override {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->paused || state_->finished) return;
      state_->paused = true;
    }
    Engine::instance().pause(guard_.id());
  }

 private:
  std::shared_ptr<TransferState> state_;
  TransferGuard guard_;
  StopWatch stop_;
  // A buffer the writer has finished with, for the transfer to fill next. Only the reader's
  // side touches it, one step at a time.
  std::string spare_;
};

}  // namespace

Result<Reply> fetch(const RequestSpec& request, const Options& options) {
  auto transfer = Transfer::create(request, options, BodyMode::whole, nullptr);
  if (!transfer) return std::unexpected(std::move(transfer).error());
  const CURLcode code = curl_api().curl_easy_perform((*transfer)->easy());
  return (*transfer)->take_reply(code);
}

boost::asio::awaitable<Result<Reply>> fetch_async(RequestSpec request, Options options) {
  auto state = std::make_shared<TransferState>();
  auto transfer = Transfer::create(request, options, BodyMode::whole, state);
  if (!transfer) co_return std::unexpected(std::move(transfer).error());
  TransferGuard guard(Engine::instance().start(std::move(*transfer)));
  const StopWatch stop = watch_stop(options.stop, state);
  for (;;) {
    // A stopped transfer is cancelled with the guard; one that ended is let go.
    if (stopped(*state)) co_return std::unexpected(cancelled());
    if (std::optional<Result<Reply>> reply = take_reply(*state)) {
      guard.release();
      co_return std::move(*reply);
    }
    const std::tuple<boost::system::error_code> waited = co_await detail::wait_for_change(state);
    if (std::get<0>(waited)) co_return fail("{}", cancelled_text);
  }
}

boost::asio::awaitable<Result<StreamReply>> open_stream(RequestSpec request, Options options) {
  auto state = std::make_shared<TransferState>();
  auto transfer = Transfer::create(request, options, BodyMode::stream, state);
  if (!transfer) co_return std::unexpected(std::move(transfer).error());
  TransferGuard guard(Engine::instance().start(std::move(*transfer)));
  StopWatch stop = watch_stop(options.stop, state);
  for (;;) {
    if (std::optional<Result<StreamReply>> head = take_head(*state)) {
      if (!*head) co_return std::move(*head);
      StreamReply reply = std::move(**head);
      reply.body = std::make_shared<CurlBodyStream>(state, std::move(guard), std::move(stop));
      co_return reply;
    }
    const std::tuple<boost::system::error_code> waited = co_await detail::wait_for_change(state);
    if (std::get<0>(waited)) co_return fail("{}", cancelled_text);
  }
}

}  // namespace support::http::client
