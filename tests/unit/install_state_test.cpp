#include "install_state.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nimo_bridge {
namespace {

TEST(JobTracker, FreshTrackerReportsIdle) {
  JobTracker tracker;
  EXPECT_EQ(
      install_status_json(tracker.snapshot()).dump(),
      R"({"download_progress":0,"download_speed":0,"download_total":0,"error":null,"logs":[],"status":"idle"})");
  EXPECT_FALSE(tracker.is_running());
}

TEST(JobTracker, KeepsTheLatest200ProgressLinesAndClosesBeyondThem) {
  JobTracker tracker;
  tracker.start();
  for (int i = 1; i <= 250; ++i) tracker.push_line("line " + std::to_string(i));
  auto snapshot = tracker.snapshot();
  ASSERT_EQ(snapshot.logs.size(), 200u);
  EXPECT_EQ(snapshot.logs.front(), "line 51");
  tracker.complete("done");
  snapshot = tracker.snapshot();
  EXPECT_EQ(snapshot.logs.size(), 201u);
  EXPECT_EQ(snapshot.logs.back(), "done");
  EXPECT_EQ(snapshot.status, "complete");
}

TEST(JobTracker, FailureThenCompletionKeepsTheErrorUntilRestart) {
  JobTracker tracker;
  JobTracker shared = tracker;  // copies share one record
  tracker.start();
  EXPECT_TRUE(shared.is_running());
  EXPECT_FALSE(shared.try_start());
  tracker.fail("boom");
  auto snapshot = shared.snapshot();
  EXPECT_EQ(snapshot.status, "error");
  EXPECT_EQ(snapshot.error, "boom");
  EXPECT_EQ(snapshot.logs.back(), "ERROR: boom");
  tracker.complete("ok");
  snapshot = shared.snapshot();
  EXPECT_EQ(snapshot.status, "complete");
  EXPECT_EQ(snapshot.error, "boom");
  EXPECT_TRUE(shared.try_start());
  snapshot = tracker.snapshot();
  EXPECT_EQ(snapshot.status, "installing");
  EXPECT_TRUE(snapshot.logs.empty());
  EXPECT_FALSE(snapshot.error.has_value());
}

support::Result<void> no_thread_can_be_made(std::function<void()>) {
  return support::fail("Resource temporarily unavailable (os error 11)");
}

TEST(StartInstaller, AThreadThatCannotBeMadeEndsTheTrackerInErrorWithOneText) {
  JobTracker tracker;
  bool ran = false;
  const std::string reply =
      start_installer<std::string>(tracker, {.busy = "busy",
                                             .first_lines = {"first"},
                                             .job = [&ran] { ran = true; },
                                             .started = "started",
                                             .start_thread = no_thread_can_be_made});
  EXPECT_EQ(reply, "started");
  EXPECT_FALSE(ran);
  const JobSnapshot snapshot = tracker.snapshot();
  EXPECT_EQ(snapshot.status, "error");
  EXPECT_EQ(snapshot.error,
            "could not start the installer: Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(snapshot.logs,
            (std::vector<std::string>{
                "first",
                "ERROR: could not start the installer: Resource temporarily unavailable (os "
                "error 11)"}));
  // The tracker is free again: the next request starts a job.
  EXPECT_EQ(
      start_installer<std::string>(tracker, {.busy = "busy", .job = [] {}, .started = "started"}),
      "started");
  EXPECT_TRUE(tracker.is_running());
}

TEST(StartInstaller, RequestsAtOnceStartOneJob) {
  JobTracker tracker;
  constexpr int requests = 8;
  std::atomic<int> prechecks = 0;
  std::atomic<int> jobs = 0;
  std::latch together(requests);
  std::vector<std::string> replies(requests);
  std::vector<std::thread> callers;
  for (int i = 0; i < requests; ++i) {
    callers.emplace_back([&, i] {
      together.arrive_and_wait();
      replies[static_cast<std::size_t>(i)] = start_installer<std::string>(
          tracker, {.busy = "busy",
                    .precheck = [&prechecks]() -> std::optional<std::string> {
                      ++prechecks;
                      // Long enough for the other requests to reach their own test meanwhile.
                      std::this_thread::sleep_for(std::chrono::milliseconds(5));
                      return std::nullopt;
                    },
                    .job = [&jobs] { ++jobs; },
                    .started = "started",
                    .start_thread = [](std::function<void()> job) -> support::Result<void> {
                      job();  // inline, so that the count is final when the callers are done
                      return {};
                    }});
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(jobs, 1);
  EXPECT_EQ(prechecks, 1);
  EXPECT_EQ(std::count(replies.begin(), replies.end(), "started"), 1);
  EXPECT_EQ(std::count(replies.begin(), replies.end(), "busy"), requests - 1);
}

TEST(StartInstaller, APrecheckAnswerStartsNothingAndLeavesTheTrackerAsItLeftIt) {
  JobTracker tracker;
  tracker.start();
  tracker.fail("earlier run");
  bool ran = false;
  EXPECT_EQ(start_installer<std::string>(
                tracker, {.busy = "busy",
                          .precheck = [] { return std::optional<std::string>("refused"); },
                          .first_lines = {"first"},
                          .job = [&ran] { ran = true; },
                          .started = "started"}),
            "refused");
  EXPECT_FALSE(ran);
  const JobSnapshot snapshot = tracker.snapshot();
  EXPECT_EQ(snapshot.status, "error");
  EXPECT_EQ(snapshot.logs, std::vector<std::string>{"ERROR: earlier run"});
}

}  // namespace
}  // namespace nimo_bridge
