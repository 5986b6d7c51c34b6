#include "support/walk_lane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace support {
namespace {

namespace asio = boost::asio;
using Clock = WalkLane::Clock;
using namespace std::chrono_literals;

// Takes a place, notes when it got one (or that it gave up), holds it for `hold` and gives it
// back.
asio::awaitable<void> walk(WalkLane& lane, std::string name, Clock::time_point give_up_at,
                           std::stop_token stop, Clock::duration hold,
                           std::shared_ptr<std::vector<std::string>> log) {
  WalkLane::Slot slot = co_await lane.take(give_up_at, std::move(stop));
  log->push_back(slot ? name : name + " gave up");
  if (!slot) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, hold);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(WalkLane, CallsPastTheShareWaitTheirTurnInOrder) {
  asio::io_context io;
  WalkLane lane(2);
  auto log = std::make_shared<std::vector<std::string>>();
  for (const char* name : {"a", "b", "c", "d", "e"})
    asio::co_spawn(io, walk(lane, name, Clock::time_point::max(), {}, 20ms, log), asio::detached);
  io.run_for(5ms);
  EXPECT_EQ(lane.walking(), 2u);
  EXPECT_EQ(lane.waiting(), 3u);
  io.run();
  EXPECT_EQ(*log, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(lane.walking(), 0u);
  EXPECT_EQ(lane.waiting(), 0u);
}

// A call that gives up (its deadline passes, or its client goes) leaves the line, and the place
// it would have had goes to the next.
TEST(WalkLane, CallsThatGiveUpLeaveTheLine) {
  asio::io_context io;
  WalkLane lane(1);
  auto log = std::make_shared<std::vector<std::string>>();
  std::stop_source gone;
  const Clock::time_point never = Clock::time_point::max();
  asio::co_spawn(io, walk(lane, "first", never, {}, 60ms, log), asio::detached);
  asio::co_spawn(io, walk(lane, "late", Clock::now() + 20ms, {}, 0ms, log), asio::detached);
  asio::co_spawn(io, walk(lane, "left", never, gone.get_token(), 0ms, log), asio::detached);
  asio::co_spawn(io, walk(lane, "next", never, {}, 0ms, log), asio::detached);
  io.run_for(5ms);
  gone.request_stop();
  io.run();
  EXPECT_EQ(*log, (std::vector<std::string>{"first", "left gave up", "late gave up", "next"}));
  EXPECT_EQ(lane.walking(), 0u);
  EXPECT_EQ(lane.waiting(), 0u);

  // Stopped before it asks: it waits for nothing when the lane is full, and walks when it is not.
  std::stop_source already;
  already.request_stop();
  auto held = std::make_shared<std::vector<std::string>>();
  asio::co_spawn(io, walk(lane, "holder", never, {}, 30ms, held), asio::detached);
  asio::co_spawn(io, walk(lane, "stopped", never, already.get_token(), 0ms, held), asio::detached);
  io.restart();
  io.run();
  EXPECT_EQ(*held, (std::vector<std::string>{"holder", "stopped gave up"}));
}

// Places are taken from threads of their own as well: none is lost or given twice.
TEST(WalkLane, PlacesAreNeitherLostNorDoubledAcrossThreads) {
  WalkLane lane(3);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  auto one = [&]() -> asio::awaitable<void> {
    WalkLane::Slot slot = co_await lane.take(Clock::time_point::max(), {});
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    co_await timer.async_wait(asio::use_awaitable);
    --inside;
    ++done;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      asio::io_context io;
      for (int i = 0; i < 25; ++i) asio::co_spawn(io, one(), asio::detached);
      io.run();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 100);
  EXPECT_EQ(most.load(), 3);
  EXPECT_EQ(lane.walking(), 0u);
}

}  // namespace
}  // namespace support
