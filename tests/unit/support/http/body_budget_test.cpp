// The server-wide body budget: takers that do not fit wait their turn in the order they came,
// go on as bytes are given back, and give up at their deadline or when stopped, holding nothing.

#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/http/body_budget.h"

namespace support::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Outcome {
  std::string name;
  bool taken;
};

// Takes `n` bytes and records how that ended, in the order the takers end.
asio::awaitable<void> taker(BodyBudget* budget, std::string name, std::size_t n,
                            Clock::time_point deadline, asio::cancellation_slot stop,
                            std::function<bool()> gone, std::vector<Outcome>* outcomes) {
  const bool taken = co_await budget->take(n, deadline, stop, std::move(gone));
  outcomes->push_back({std::move(name), taken});
}

// Runs what is ready; a context that ran out of work stops, and is started again here.
void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

void spawn(asio::io_context& io, BodyBudget& budget, std::string name, std::size_t n,
           std::vector<Outcome>& outcomes, Clock::time_point deadline = Clock::now() + 60s,
           asio::cancellation_slot stop = {}, std::function<bool()> gone = {}) {
  asio::co_spawn(io, taker(&budget, std::move(name), n, deadline, stop, std::move(gone), &outcomes),
                 asio::detached);
  settle(io);  // it reaches its wait (or takes at once) before the next one starts
}

TEST(BodyBudget, TakersWaitInTurnAndGoOnAsBytesComeBack) {
  asio::io_context io;
  BodyBudget budget(100);
  std::vector<Outcome> outcomes;
  spawn(io, budget, "first", 60, outcomes);
  // 50 does not fit; 10 would, but it came later and waits behind it.
  spawn(io, budget, "large", 50, outcomes);
  spawn(io, budget, "small", 10, outcomes);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(budget.has_room());
  // Bytes held already count in full, even past the budget.
  budget.add(30);
  budget.give_back(30);
  settle(io);
  ASSERT_EQ(outcomes.size(), 1u);
  budget.give_back(60);
  settle(io);
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[1].name, "large");
  EXPECT_EQ(outcomes[2].name, "small");
  EXPECT_TRUE(outcomes[1].taken && outcomes[2].taken);
  // 60 of 100 are held: 40 fit, 41 do not.
  spawn(io, budget, "fits", 40, outcomes);
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_FALSE(budget.has_room());
}

TEST(BodyBudget, TakersGiveUpAtTheirDeadlineOrWhenStoppedOrGoneAndHoldNothing) {
  asio::io_context io;
  BodyBudget budget(100);
  std::vector<Outcome> outcomes;
  asio::cancellation_signal stop;
  bool client_left = false;
  spawn(io, budget, "holder", 90, outcomes);
  spawn(io, budget, "stopped", 50, outcomes, Clock::now() + 60s, stop.slot());
  spawn(io, budget, "timed out", 50, outcomes, Clock::now() + 50ms);
  spawn(io, budget, "gone", 50, outcomes, Clock::now() + 60s, {}, [&] { return client_left; });
  spawn(io, budget, "behind them", 10, outcomes);
  ASSERT_EQ(outcomes.size(), 1u);
  stop.emit(asio::cancellation_type::all);
  io.restart();
  io.run_for(300ms);
  ASSERT_EQ(outcomes.size(), 3u);
  // The one whose client left is asked again within a second.
  client_left = true;
  io.run_for(1500ms);
  // Those that gave up no longer hold back the one behind them, which fits beside the holder.
  ASSERT_EQ(outcomes.size(), 5u);
  EXPECT_EQ(outcomes[1].name, "stopped");
  EXPECT_FALSE(outcomes[1].taken);
  EXPECT_EQ(outcomes[2].name, "timed out");
  EXPECT_FALSE(outcomes[2].taken);
  EXPECT_EQ(outcomes[3].name, "gone");
  EXPECT_FALSE(outcomes[3].taken);
  EXPECT_EQ(outcomes[4].name, "behind them");
  EXPECT_TRUE(outcomes[4].taken);
  budget.give_back(100);
  EXPECT_TRUE(budget.has_room());
}

TEST(BodyBudget, HoldGivesBackWhatItTookOnce) {
  BodyBudget budget(100);
  budget.add(100);
  EXPECT_FALSE(budget.has_room());
  {
    BudgetHold hold(&budget);
    hold.taken(100);
    BudgetHold moved = std::move(hold);
    hold.release();  // a moved-from hold gives back nothing
    EXPECT_FALSE(budget.has_room());
  }
  EXPECT_TRUE(budget.has_room());
}

}  // namespace
}  // namespace support::http
