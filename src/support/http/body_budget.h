#pragma once
// What the whole server may hold of request bodies at once, over every connection of both
// protocols. Past it, reading waits: HTTP/1.1 connections stop reading their sockets (TCP holds
// the client back) and HTTP/2 sessions stop opening their peers' windows, so memory stops
// growing however many clients send at once.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace support::http {

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  /// Takes `n` bytes once they fit, in the order the takers came: true when taken, false when
  /// `deadline` passed first, `stop` was emitted, or `gone` (asked each second while the taker
  /// waits, when given) says the bytes are no longer wanted. Waits on the caller's executor.
  [[nodiscard]] boost::asio::awaitable<bool> take(std::size_t n,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  boost::asio::cancellation_slot stop,
                                                  std::function<bool()> gone = {});

  /// Counts `n` bytes that are held already, whether they fit or not (bytes that arrived within
  /// a window given before); then whether more may be taken, as `has_room` tells.
  bool add(std::size_t n);

  /// Gives back bytes taken or added; waiting takers that now fit go on.
  void give_back(std::size_t n);

  /// Whether more may be taken now: false once the budget is spent or others wait.
  [[nodiscard]] bool has_room() const;

 private:
  struct Waiter;
  void grant_waiters();  // with `mutex_` held

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

/// Bytes taken from a budget, given back when it is destroyed.
class BudgetHold {
 public:
  BudgetHold() = default;
  explicit BudgetHold(BodyBudget* budget) : budget_(budget) {}
  BudgetHold(BudgetHold&& other) noexcept
      : budget_(other.budget_), bytes_(std::exchange(other.bytes_, 0)) {}
  // Giving back locks a mutex, which throws only on a system fault that leaves nothing to save.
  BudgetHold& operator=(BudgetHold&& other) noexcept {  // NOLINT(bugprone-exception-escape)
    if (this != &other) {
      release();
      budget_ = other.budget_;
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;
  ~BudgetHold() { release(); }  // NOLINT(bugprone-exception-escape): as above

  /// Records `n` more bytes taken.
  void taken(std::size_t n) { bytes_ += n; }
  [[nodiscard]] std::size_t bytes() const { return bytes_; }
  void release() {
    if (budget_ && bytes_ > 0) budget_->give_back(std::exchange(bytes_, 0));
  }

 private:
  BodyBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace support::http
