#include "support/walk_pool.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace support {
namespace {

using test_support::eventually;

using namespace std::chrono_literals;

TEST(WalkPool, WhatAHelperThrowsComesBackFromJoin) {
  struct Case {
    const char* label;
    std::function<void()> fail;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"out of memory", [] { throw std::bad_alloc(); }, "helper thread: std::bad_alloc"},
      {"an exception", [] { throw std::runtime_error("broken"); }, "helper thread: broken"},
      {"anything else", [] { throw 7; }, "helper thread: unknown failure"},
  };
  WalkPool pool(2);
  for (const auto& c : cases) {
    std::atomic<int> started{0};
    WalkPool::Helpers helpers(pool, 2, [&] {
      ++started;
      c.fail();
    });
    ASSERT_TRUE(eventually([&] { return started == 2; }, 60s)) << c.label;
    auto joined = helpers.join();
    ASSERT_FALSE(joined) << c.label;
    EXPECT_EQ(joined.error().message, c.message) << c.label;
    EXPECT_TRUE(helpers.join()) << c.label << ": reported once";
  }
  // The pool goes on serving.
  std::atomic<int> ran{0};
  WalkPool::Helpers helpers(pool, 2, [&] { ++ran; });
  ASSERT_TRUE(eventually([&] { return ran == 2; }, 60s));
  EXPECT_TRUE(helpers.join());
}

// However many callers ask for however many helpers, no more run at once than the pool has
// threads, and every caller finishes: the work is shared by whoever takes part, the caller
// always among them.
TEST(WalkPool, ManyCallersShareABoundedPoolWithoutWaitingForIt) {
  constexpr unsigned threads = 3;
  WalkPool pool(threads);
  EXPECT_EQ(pool.size(), threads);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  constexpr int callers = 24;
  std::vector<std::thread> calls;
  std::atomic<int> finished{0};
  for (int i = 0; i < callers; ++i) {
    calls.emplace_back([&] {
      std::atomic<int> left{200};
      auto work = [&] {
        const int now = ++running;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        while (left.fetch_sub(1) > 0) std::this_thread::sleep_for(10us);
        --running;
      };
      WalkPool::Helpers helpers(pool, 8, [&] { work(); });
      // The caller's own share is not counted: only pool threads are bounded.
      while (left.fetch_sub(1) > 0) std::this_thread::sleep_for(10us);
      EXPECT_TRUE(helpers.join());
      ++finished;
    });
  }
  for (auto& call : calls) call.join();
  EXPECT_EQ(finished, callers);
  EXPECT_LE(most.load(), static_cast<int>(threads));
  EXPECT_GE(most.load(), 1);
}

// With every pool thread held by other calls' helpers, a caller walks alone: its helpers are
// withdrawn at join, never run later, and the join does not wait for the threads to come free.
TEST(WalkPool, ASaturatedPoolLeavesTheCallerToWorkAlone) {
  WalkPool pool(2);
  std::atomic<bool> release{false};
  std::atomic<int> holding{0};
  WalkPool::Helpers holders(pool, 2, [&] {
    ++holding;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(eventually([&] { return holding == 2; }, 60s));

  std::atomic<int> ran{0};
  {
    WalkPool::Helpers helpers(pool, 2, [&] { ++ran; });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(helpers.join());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  }
  release = true;
  EXPECT_TRUE(holders.join());
  // Once the threads are free, nothing of the withdrawn helpers runs.
  std::atomic<int> after{0};
  WalkPool::Helpers next(pool, 2, [&] { ++after; });
  ASSERT_TRUE(eventually([&] { return after == 2; }, 60s));
  EXPECT_TRUE(next.join());
  EXPECT_EQ(ran, 0);
}

TEST(WalkPool, TheSharedPoolHasOneThreadPerCore) {
  EXPECT_EQ(WalkPool::shared().size(), std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace support
