#include "support/http/transfer_state.h"

#include <vector>

namespace support::http::client::detail {

void TransferState::notify() {
  std::lock_guard lock(mutex);
  if (!waiter) {
    notified = true;
    return;
  }
  wake(boost::system::error_code());
}

void TransferState::cancel_wait() {
  std::lock_guard lock(mutex);
  if (waiter) wake(boost::asio::error::operation_aborted);
}

void TransferState::wake(boost::system::error_code ec) {
  {
    auto woken = std::move(waiter);
    waiter = nullptr;
    woken(ec);
  }
  // Only once the post is made and the work the waiter held on its context is given back may
  // the context's shutdown pass this state by.
  wait_service->remove(*this);
  wait_service = nullptr;
}

bool WaitService::add(const std::shared_ptr<TransferState>& state) {
  std::lock_guard lock(mutex_);
  if (shut_down_) return false;
  pending_.insert_or_assign(state.get(), state);
  return true;
}

void WaitService::remove(const TransferState& state) {
  std::lock_guard lock(mutex_);
  pending_.erase(&state);
}

void WaitService::shutdown() {
  std::unordered_map<const TransferState*, std::weak_ptr<TransferState>> pending;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    pending.swap(pending_);
  }
  // Taken one by one under each state's lock (the order notify() uses: state, then service);
  // destroyed only after every lock is released, since destroying a waiting coroutine may free
  // its state and cancels its transfer.
  std::vector<std::move_only_function<void(boost::system::error_code)>> dropped;
  for (auto& [key, weak] : pending) {
    const std::shared_ptr<TransferState> state = weak.lock();
    if (!state) continue;
    std::lock_guard lock(state->mutex);
    if (state->wait_service != this) continue;
    dropped.push_back(std::move(state->waiter));
    state->waiter = nullptr;
    state->wait_service = nullptr;
  }
  dropped.clear();
}

}  // namespace support::http::client::detail
