#pragma once
// What a transfer running on the client's I/O thread shares with the coroutine that awaits it,
// and the one awaitable operation that waits for it to change.
//
// The I/O thread changes the state under `mutex` and then calls notify(). A waiter checks the
// state under the lock, and when there is nothing to take, awaits wait_for_change(); a
// notification that came in between is remembered, so no wake-up is lost. The awaiting
// coroutine is resumed by a post to its own executor, never on the I/O thread.
//
// A wait that is still pending when its execution context shuts down is dropped with the rest
// of the context's work (see WaitService): the waiting coroutine is destroyed, which cancels its
// transfer, and no later notify() can post to a context that is gone.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "support/http/client.h"

namespace support::http::client::detail {

/// The most bytes one receive of a streamed transfer hands over. Large pieces keep the number
/// of receives, callbacks and wake-ups per byte low (16 KiB pieces cost a third of the
/// throughput); a small piece is still handed over as soon as it arrives.
inline constexpr std::size_t stream_receive_size = 128 * 1024;

class WaitService;

struct TransferState {
  std::mutex mutex;

  // The final response's head, set once it is complete (stream mode).
  bool head_ready = false;
  unsigned status = 0;
  std::string reason;
  Headers headers;

  // Streamed body bytes not yet taken by the reader, and whether it has asked for any yet.
  std::string buffered;
  bool reading = false;
  // The transfer is paused: the write callback found `buffered` full, or the reader held it
  // back. The next take resumes it.
  bool paused = false;

  // The transfer has ended; `error` tells how, for a streamed body.
  bool finished = false;
  std::optional<Error> error;
  // The outcome of a whole-body transfer.
  std::optional<Result<Reply>> reply;

  // The consumer went away: the write callback stops the transfer.
  bool abandoned = false;
  // The request's stop token was stopped: every take fails from now on.
  bool stopped = false;

  /// Wakes the current waiter, or remembers the change for the next one. Call without `mutex`.
  void notify();

  /// Ends the current wait with operation_aborted (the awaiting operation was cancelled).
  void cancel_wait();

  // Wake-up bookkeeping, also under `mutex`. `wait_service` is set while `waiter` is.
  bool notified = false;
  std::move_only_function<void(boost::system::error_code)> waiter;
  WaitService* wait_service = nullptr;

 private:
  // Takes the waiter and calls it with `ec`; the post it makes happens under `mutex`, so the
  // waiter's context cannot shut down in between.
  void wake(boost::system::error_code ec);
};

/// The pending waits of one execution context. Its shutdown comes before the scheduler's (a
/// context shuts its services down newest first), takes every pending waiter and destroys it.
class WaitService final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit WaitService(boost::asio::execution_context& context) : service(context) {}

  /// Records a pending wait; false once the context has shut down. Call with `state.mutex` held.
  bool add(const std::shared_ptr<TransferState>& state);
  /// Forgets a wait that ended. Call with `state.mutex` held.
  void remove(const TransferState& state);

 private:
  void shutdown() override;

  std::mutex mutex_;
  bool shut_down_ = false;
  std::unordered_map<const TransferState*, std::weak_ptr<TransferState>> pending_;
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
    // Looked up before the executor moves into the completion below.
    auto& service = boost::asio::use_service<WaitService>(
        boost::asio::query(executor, boost::asio::execution::context));
    // Runs on whichever thread completes the wait; the handler itself runs on its executor,
    // where its cancellation slot may be touched.
    auto complete = [handler = std::forward<Handler>(handler),
                     executor = std::move(executor)](boost::system::error_code ec) mutable {
      boost::asio::post(executor, [handler = std::move(handler), ec]() mutable {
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
    // A context that has shut down never resumes the coroutine: `complete` is destroyed, after
    // the lock, with everything else of the context.
    if (!service.add(state)) return;
    state->waiter = std::move(complete);
    state->wait_service = &service;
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
