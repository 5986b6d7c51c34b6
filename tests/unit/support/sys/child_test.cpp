/*
 * Tests Child, the process handle that spawn returns, against real shell children. It covers
 * blocking waits from one thread and from many, what a dropped handle leaves behind, and
 * async_wait on a multi-threaded io_context, including a wait that a timer cancels. Two waitid
 * probes use WNOWAIT to look at a pid without reaping it, so a test can tell a zombie from a child
 * whose status has already been collected.
 */
#include "support/sys/child.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/eventually.h"
#include "support/sys/spawn.h"
#include "support/temp_dir.h"

namespace support::sys {
namespace {

using test_support::eventually;

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Runs the script under sh -c; a failed spawn fails the test with the error's message.
Child start(std::string script) {
  auto child = spawn({.program = "sh", .args = {"-c", std::move(script)}});
  EXPECT_TRUE(child) << child.error().message;
  return std::move(*child);
}

/// for its owner.
bool reaped(int pid) {
  // WNOWAIT leaves any child as it is; ECHILD means no child with this pid is left to wait for, so
  // its status was collected already.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
         errno == ECHILD;
}

/// True once `pid` has exited and waits as a zombie.
bool zombie(int pid) {
  // info starts zeroed, and a still-running child makes WNOHANG return 0 without filling it in, so
  // comparing si_pid tells an exited child from a running one.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// The first wait reaps the child; later wait, try_wait and known_status answer from the remembered
// status. Once reaped the pid is gone, so a late kill fails with ESRCH.
TEST(Child, WaitsReapOnceAndRememberTheStatus) {
  Child child = start("sleep 30");
  auto running = child.try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  EXPECT_FALSE(child.known_status());

  ASSERT_TRUE(child.kill(SIGKILL));
  EXPECT_EQ(child.wait().value(), ExitStatus{.signal = SIGKILL});
  EXPECT_TRUE(reaped(child.pid()));
  EXPECT_EQ(child.known_status(), ExitStatus{.signal = SIGKILL});
  EXPECT_EQ(child.try_wait().value(), ExitStatus{.signal = SIGKILL});
  EXPECT_EQ(child.wait().value(), ExitStatus{.signal = SIGKILL});

  auto late = child.kill(SIGTERM);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "No such process (os error 3)");
}

// Four threads block in wait on one child at once, and each must get exit code 5, so the status
// collected by whichever thread reaps must reach the other three.
TEST(Child, ConcurrentWaitersAllSeeTheOneStatus) {
  Child child = start("sleep 0.2; exit 5");
  std::vector<std::thread> waiters;
  std::atomic<int> fives{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&child, &fives] {
      auto status = child.wait();
      if (status && *status == ExitStatus{.code = 5}) ++fives;
    });
  }
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(fives.load(), 4);
}

// Both handles are dropped at the closing brace, one on a zombie and one on a child still
// sleeping; both must still be reaped, the zombie at once and the sleeper once it exits.
TEST(Child, DroppedHandleLeavesTheChildRunningAndItIsReapedLater) {
  const test_support::TempDir dir("child-test");
  const auto marker = dir / "done";
  int running_pid = 0;
  int exited_pid = 0;
  {
    Child running = start("sleep 0.3; echo done > '" + marker.string() + "'");
    Child exited = start("exit 0");
    running_pid = running.pid();
    exited_pid = exited.pid();
    // Waiting until it is a zombie makes sure the drop meets an exited child rather than one still
    // starting.
    ASSERT_TRUE(eventually([&] { return zombie(exited_pid); }));
  }
  EXPECT_TRUE(reaped(exited_pid));
  EXPECT_TRUE(eventually([&] { return reaped(running_pid); }));
  std::string text;
  std::ifstream(marker) >> text;
  EXPECT_EQ(text, "done");  // it ran to its end: dropping the handle did not kill it
}

asio::awaitable<Result<ExitStatus>> await_exit(Child child) {
  co_return co_await child.async_wait();
}

TEST(Child, AsyncWaitOnAMultiThreadedRuntime) {
  // Half of the children have already exited when their wait starts: the wait must still see it.
  asio::io_context io;
  // The guard keeps the four run loops alive while no wait is pending; it is reset only after all
  // count completions are in.
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&io] { io.run(); });

  constexpr int count = 40;
  // Each slot starts as a failure, so a child whose completion never ran shows up in the checks
  // below.
  std::vector<Result<ExitStatus>> results(count, fail("not finished"));
  std::atomic<int> finished{0};
  for (int i = 0; i < count; ++i) {
    Child child =
        start(i % 2 == 0 ? fmt::format("exit {}", i) : fmt::format("sleep 0.1; exit {}", i));
    // Even children exit at once; waiting until they are zombies makes their async_wait start
    // after the exit.
    if (i % 2 == 0) {
      const int pid = child.pid();
      ASSERT_TRUE(eventually([pid] { return zombie(pid); }));
    }
    asio::co_spawn(io, await_exit(std::move(child)),
                   [&results, &finished, i](std::exception_ptr, Result<ExitStatus> result) {
                     results[i] = std::move(result);
                     ++finished;
                   });
  }
  EXPECT_TRUE(eventually([&] { return finished.load() == count; }));
  guard.reset();
  io.stop();
  for (auto& worker : workers) worker.join();
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(results[i]) << i << ": " << results[i].error().message;
    EXPECT_EQ(*results[i], ExitStatus{.code = i});
  }
}

// What race_with_timer saw, read by the test after io.run returns.
struct RaceOutcome {
  bool timer_won = false;
  bool running_after_race = false;
  Result<ExitStatus> after_kill = fail("not reached");
};

asio::awaitable<RaceOutcome> race_with_timer(std::shared_ptr<Child> child) {
  using namespace asio::experimental::awaitable_operators;
  RaceOutcome outcome;
  asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
  // The || operator cancels whichever wait loses; index 1 is the timer, which at 100 ms beats a
  // child sleeping 30 s.
  auto winner = co_await (child->async_wait() || timer.async_wait(asio::use_awaitable));
  outcome.timer_won = winner.index() == 1;
  auto now = child->try_wait();
  // try_wait gives an empty optional while the child runs, so the cancelled wait must neither have
  // reaped nor lost the child.
  outcome.running_after_race = now && !now->has_value();
  // A fresh async_wait on the same Child after the kill has to deliver the SIGKILL status.
  if (child->kill(SIGKILL)) outcome.after_kill = co_await child->async_wait();
  co_return outcome;
}

TEST(Child, CancelledAsyncWaitLeavesTheChildToAwaitAgain) {
  asio::io_context io;
  // Shared so the coroutine and the test both hold the child; the test still reads its pid after
  // io.run.
  auto child = std::make_shared<Child>(start("sleep 30"));
  RaceOutcome outcome;
  asio::co_spawn(io, race_with_timer(child),
                 [&outcome](std::exception_ptr error, RaceOutcome result) {
                   EXPECT_FALSE(error);
                   outcome = std::move(result);
                 });
  io.run();
  EXPECT_TRUE(outcome.timer_won);
  EXPECT_TRUE(outcome.running_after_race);
  ASSERT_TRUE(outcome.after_kill) << outcome.after_kill.error().message;
  EXPECT_EQ(*outcome.after_kill, ExitStatus{.signal = SIGKILL});
  EXPECT_TRUE(reaped(child->pid()));
}

}  // namespace
}  // namespace support::sys
