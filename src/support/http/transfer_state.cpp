#include "support/http/transfer_state.h"

namespace support::http::client::detail {

void TransferState::notify() {
  std::move_only_function<void(boost::system::error_code)> woken;
  {
    std::lock_guard lock(mutex);
    if (!waiter) {
      notified = true;
      return;
    }
    woken = std::move(waiter);
    waiter = nullptr;
  }
  woken(boost::system::error_code());
}

void TransferState::cancel_wait() {
  std::move_only_function<void(boost::system::error_code)> woken;
  {
    std::lock_guard lock(mutex);
    if (!waiter) return;
    woken = std::move(waiter);
    waiter = nullptr;
  }
  woken(boost::asio::error::operation_aborted);
}

}  // namespace support::http::client::detail
