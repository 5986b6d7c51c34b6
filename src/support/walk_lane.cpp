#include "support/walk_lane.h"

#include <algorithm>
#include <utility>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/blocking.h"

namespace support {

namespace asio = boost::asio;

// One call that waits. Its channel carries one wake-up: its turn, or its stop. Whether it was
// given a place is read under the lane's lock, so a turn that comes together with a stop or the
// deadline is never lost.
struct WalkLane::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : wake(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  bool given = false;
};

namespace {

// The stop callback; a named type, since GCC 12 mishandles lambdas made inside a coroutine.
struct WakeOnStop {
  std::shared_ptr<WalkLane::Waiter> waiter;
  void operator()() const { (void)waiter->wake.try_send(boost::system::error_code()); }
};

}  // namespace

WalkLane::WalkLane(std::size_t slots) : slots_(std::max<std::size_t>(slots, 1)) {}

namespace {
std::size_t lane_slots() { return std::max<std::size_t>(2, blocking_pool_threads() / 4); }
}  // namespace

WalkLane& WalkLane::shared() {
  static WalkLane lane(lane_slots());
  return lane;
}

WalkLane& WalkLane::programs() {
  static WalkLane lane(lane_slots());
  return lane;
}

WalkLane::Slot& WalkLane::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (lane_ != nullptr) lane_->give_back();
    lane_ = std::exchange(other.lane_, nullptr);
  }
  return *this;
}

WalkLane::Slot::~Slot() {
  if (lane_ != nullptr) lane_->give_back();
}

asio::awaitable<WalkLane::Slot> WalkLane::take(Clock::time_point give_up_at, std::stop_token stop) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty() && taken_ < slots_) {
      ++taken_;
      co_return Slot(this);
    }
    queue_.push_back(waiter);
  }
  {
    std::stop_callback on_stop(stop, WakeOnStop{waiter});
    asio::steady_timer deadline(executor, give_up_at);
    (void)co_await asio::experimental::make_parallel_group(
        waiter->wake.async_receive(asio::deferred), deadline.async_wait(asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  }
  std::lock_guard lock(mutex_);
  if (waiter->given) co_return Slot(this);
  std::erase(queue_, waiter);
  co_return Slot();
}

void WalkLane::give_back() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) {
    --taken_;
    return;
  }
  // The place goes straight to the first in line; the count of those walking stays.
  std::shared_ptr<Waiter> next = std::move(queue_.front());
  queue_.pop_front();
  next->given = true;
  (void)next->wake.try_send(boost::system::error_code());
}

std::size_t WalkLane::walking() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

std::size_t WalkLane::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace support
