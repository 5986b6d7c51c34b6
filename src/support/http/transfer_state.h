#pragma once
// What a transfer running on the client's I/O thread shares with the coroutine that awaits it,
// and the one awaitable operation that waits for it to change.
//
// The I/O thread changes the state under `mutex` and then calls notify(). A waiter checks the
// state under the lock, and when there is nothing to take, awaits wait_for_change(); a
// notification that came in between is remembered, so no wake-up is lost. The awaiting
// coroutine is resumed by a post to its own executor, never on the I/O thread.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "support/http/client.h"

namespace support::http::client::detail {

/// Streamed bytes the reader has not taken yet are held up to this size; past it the transfer
/// pauses until the reader asks for more.
inline constexpr std::size_t stream_buffer_limit = 256 * 1024;

struct TransferState {
  std::mutex mutex;

  // The final response's head, set once it is complete (stream mode).
  bool head_ready = false;
  unsigned status = 0;
  std::string reason;
  Headers headers;

  // Streamed body bytes not yet taken by the reader.
  std::string buffered;
  // The write callback paused the transfer because `buffered` was full.
  bool paused = false;

  // The transfer has ended; `error` tells how, for a streamed body.
  bool finished = false;
  std::optional<Error> error;
  // The outcome of a whole-body transfer.
  std::optional<Result<Reply>> reply;

  // The consumer went away: the write callback stops the transfer.
  bool abandoned = false;

  /// Wakes the current waiter, or remembers the change for the next one. Call without `mutex`.
  void notify();

  /// Ends the current wait with operation_aborted (the awaiting operation was cancelled).
  void cancel_wait();

  // Wake-up bookkeeping, also under `mutex`.
  bool notified = false;
  std::move_only_function<void(boost::system::error_code)> waiter;
};

struct WaitInitiation {
  template <class Handler>
  void operator()(Handler&& handler, std::shared_ptr<TransferState> state) const {
    auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<TransferState>(state)](boost::asio::cancellation_type) {
        if (auto strong = weak.lock()) strong->cancel_wait();
      });
    }
    // Runs on whichever thread completes the wait; the handler itself runs on its executor,
    // where its cancellation slot may be touched.
    auto complete = [handler = std::forward<Handler>(handler),
                     executor = std::move(executor)](boost::system::error_code ec) mutable {
      auto target = executor;
      boost::asio::post(target, [handler = std::move(handler), ec]() mutable {
        boost::asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(ec);
      });
    };
    std::unique_lock lock(state->mutex);
    if (state->notified) {
      state->notified = false;
      lock.unlock();
      complete(boost::system::error_code());
      return;
    }
    state->waiter = std::move(complete);
  }
};

/// Completes after the next notify() (at once when one came since the last wait), or with
/// operation_aborted when the awaiting operation is cancelled. Not a coroutine.
inline auto wait_for_change(std::shared_ptr<TransferState> state) {
  return boost::asio::async_initiate<const boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>,
                                     void(boost::system::error_code)>(
      WaitInitiation{}, boost::asio::as_tuple(boost::asio::use_awaitable), std::move(state));
}

}  // namespace support::http::client::detail
