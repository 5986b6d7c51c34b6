#include "support/walk_pool.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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
    WalkPool::Helpers helpers(pool, {3}, [&] {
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
  WalkPool::Helpers helpers(pool, {3}, [&] { ++ran; });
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
  calls.reserve(callers);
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
      WalkPool::Helpers helpers(pool, {9}, [&] { work(); });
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
  WalkPool::Helpers holders(pool, {3}, [&] {
    ++holding;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(eventually([&] { return holding == 2; }, 60s));

  std::atomic<int> ran{0};
  {
    WalkPool::Helpers helpers(pool, {3}, [&] { ++ran; });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(helpers.join());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  }
  release = true;
  EXPECT_TRUE(holders.join());
  // Once the threads are free, nothing of the withdrawn helpers runs.
  std::atomic<int> after{0};
  WalkPool::Helpers next(pool, {3}, [&] { ++after; });
  ASSERT_TRUE(eventually([&] { return after == 2; }, 60s));
  EXPECT_TRUE(next.join());
  EXPECT_EQ(ran, 0);
}

// A call asks for the threads its work runs on, its own among them: the pool queues one run
// fewer, never more than it has threads, and none for a call that works alone (asking for no
// thread at all included). Each run queued is one that a pool thread may take.
TEST(WalkPool, ThePoolQueuesOneRunForEachThreadBeyondTheCaller) {
  struct Case {
    const char* label;
    WalkPool::Threads threads;
    std::uint64_t runs;
  };
  const std::vector<Case> cases = {
      {"no thread", {0}, 0},          {"the caller alone", {1}, 0},
      {"one helper", {2}, 1},         {"as many as the pool has", {4}, 3},
      {"more than it has", {100}, 3}, {"all it has", WalkPool::Threads::all(), 3},
  };
  WalkPool pool(3);
  for (const auto& c : cases) {
    std::atomic<std::uint64_t> ran{0};
    const std::uint64_t before = pool.runs_queued();
    WalkPool::Helpers helpers(pool, c.threads, [&] { ++ran; });
    EXPECT_EQ(pool.runs_queued() - before, c.runs) << c.label;
    ASSERT_TRUE(eventually([&] { return ran == c.runs; }, 60s)) << c.label;
    EXPECT_TRUE(helpers.join()) << c.label;
    EXPECT_EQ(ran, c.runs) << c.label;
  }
}

// The shared pool's "all" is each of its threads at once: every run starts, while the others
// still wait for the last of them.
TEST(WalkPool, AllOfTheSharedPoolRunsOnEachOfItsThreads) {
  WalkPool& pool = WalkPool::shared();
  std::atomic<unsigned> started{0};
  std::atomic<bool> release{false};
  WalkPool::Helpers helpers(pool, WalkPool::Threads::all(), [&] {
    ++started;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  EXPECT_TRUE(eventually([&] { return started == pool.size(); }, 60s));
  release = true;
  EXPECT_TRUE(helpers.join());
  EXPECT_EQ(started, pool.size());
  EXPECT_GE(pool.size(), 1u);
}

}  // namespace
}  // namespace support
