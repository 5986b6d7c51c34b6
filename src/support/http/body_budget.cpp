#include "support/http/body_budget.h"

#include <algorithm>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace support::http {

namespace asio = boost::asio;

// A taker waiting its turn. `granted` is written under the budget's mutex; the timer is woken
// on its own executor, where its wait runs.
struct BodyBudget::Waiter {
  std::size_t need;
  std::shared_ptr<asio::steady_timer> timer;
  bool granted = false;
};

asio::awaitable<bool> BodyBudget::take(std::size_t n,
                                       std::chrono::steady_clock::time_point deadline,
                                       asio::cancellation_slot stop, std::function<bool()> gone) {
  constexpr auto check_every = std::chrono::seconds(1);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty() && used_ + n <= limit_) {
      used_ += n;
      co_return true;
    }
    waiter = std::make_shared<Waiter>(
        Waiter{.need = n, .timer = std::make_shared<asio::steady_timer>(executor)});
    waiters_.push_back(waiter);
  }
  // The timer is woken early when the bytes are granted (or `stop` is emitted). A grant made
  // between two waits wakes the next one: its wake-up runs on this executor, after this
  // coroutine suspends.
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    waiter->timer->expires_at(gone ? std::min(deadline, now + check_every) : deadline);
    const auto [ec] = co_await waiter->timer->async_wait(
        asio::bind_cancellation_slot(stop, asio::as_tuple(asio::use_awaitable)));
    {
      std::lock_guard lock(mutex_);
      if (waiter->granted) co_return true;
    }
    if (ec || std::chrono::steady_clock::now() >= deadline || (gone && gone())) break;
  }
  std::lock_guard lock(mutex_);
  // Granted after all, since it looked: the bytes go back.
  if (waiter->granted) used_ -= n;
  std::erase(waiters_, waiter);
  // Its place may have held back smaller takers behind it.
  grant_waiters();
  co_return false;
}

bool BodyBudget::add(std::size_t n) {
  std::lock_guard lock(mutex_);
  used_ += n;
  return waiters_.empty() && used_ < limit_;
}

void BodyBudget::give_back(std::size_t n) {
  std::lock_guard lock(mutex_);
  used_ -= std::min(used_, n);
  grant_waiters();
}

bool BodyBudget::has_room() const {
  std::lock_guard lock(mutex_);
  return waiters_.empty() && used_ < limit_;
}

void BodyBudget::grant_waiters() {
  while (!waiters_.empty() && used_ + waiters_.front()->need <= limit_) {
    std::shared_ptr<Waiter> next = std::move(waiters_.front());
    waiters_.pop_front();
    used_ += next->need;
    next->granted = true;
    asio::post(next->timer->get_executor(), [timer = next->timer] { timer->cancel(); });
  }
}

}  // namespace support::http
