#pragma once
// The lanes that long work takes through the blocking pool: walks (tree searches, repository
// maps), and commands that wait for a program to end. In each, at most a share of the pool's
// threads work at once, and the calls past that wait their turn in order of arrival, holding no
// thread while they wait, so that the other commands always find one.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace support {

class WalkLane {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WalkLane(std::size_t slots);
  WalkLane(const WalkLane&) = delete;
  WalkLane& operator=(const WalkLane&) = delete;

  /// The process-wide lane of the walks: a quarter of the blocking pool's threads, at least two.
  [[nodiscard]] static WalkLane& shared();
  /// The process-wide lane of the commands that wait for a program (a transcription, a model
  /// load), the same size and apart from the walks', so that neither kind takes the pool.
  [[nodiscard]] static WalkLane& programs();

  /// A place in the lane, given back when it is destroyed (empty: none was given).
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : lane_(std::exchange(other.lane_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();
    [[nodiscard]] explicit operator bool() const { return lane_ != nullptr; }

   private:
    friend class WalkLane;
    explicit Slot(WalkLane* lane) : lane_(lane) {}
    WalkLane* lane_ = nullptr;
  };

  /// Waits for a place, after those who asked before; gives up, with an empty Slot, when
  /// `give_up_at` passes or `stop` is signalled first. Awaited on any executor.
  [[nodiscard]] boost::asio::awaitable<Slot> take(Clock::time_point give_up_at,
                                                  std::stop_token stop);

  /// How many walk now, and how many wait (for tests and the status report).
  [[nodiscard]] std::size_t walking() const;
  [[nodiscard]] std::size_t waiting() const;

  struct Waiter;

 private:
  void give_back();

  const std::size_t slots_;
  mutable std::mutex mutex_;
  std::size_t taken_ = 0;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace support
