#include "install_state.h"

#include <gtest/gtest.h>

namespace nimo_bridge {
namespace {

TEST(InstallTracker, FreshTrackerReportsIdle) {
  InstallTracker tracker;
  EXPECT_EQ(
      install_status_json(tracker.snapshot()).dump(),
      R"({"download_progress":0,"download_speed":0,"download_total":0,"error":null,"logs":[],"status":"idle"})");
  EXPECT_FALSE(tracker.is_installing());
}

TEST(InstallTracker, KeepsTheLatest200ProgressLinesAndClosesBeyondThem) {
  InstallTracker tracker;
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

TEST(InstallTracker, FailureThenCompletionKeepsTheErrorUntilRestart) {
  InstallTracker tracker;
  InstallTracker shared = tracker;  // copies share one record
  tracker.start();
  EXPECT_TRUE(shared.is_installing());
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

}  // namespace
}  // namespace nimo_bridge
