// The tree search stops early: at its time limit, or when its caller cancels it; a small search
// takes no thread of the walk pool.

#include "commands/fs_search_walk.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/regex.h"
#include "support/temp_dir.h"
#include "support/walk_pool.h"

namespace nimo_bridge::commands {
namespace {

using test_support::put;

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// "(a|aa)+$" over runs of 22 "a" and a "b": backtracking stays below its limit at every start
// position, at tens of thousands of steps each, so that the pattern costs about 20 ms per kB
// and these trees take half a minute and more of one core to search to the end.
const std::string costly_run = std::string(22, 'a') + "b";

std::string repeated(std::size_t bytes, std::string_view separator) {
  std::string out;
  while (out.size() < bytes) out.append(costly_run).append(separator);
  return out;
}

struct StopCase {
  const char* label;
  bool long_lines;                         // one line a file, else many short lines
  std::chrono::milliseconds time_limit;    // 0: none
  std::chrono::milliseconds cancel_after;  // negative: never; 0: before the search starts
  SearchStop expected;
};

TEST(FsSearchWalk, ASearchStopsAtItsTimeLimitOrWhenCancelled) {
  test_support::TempDir long_lines("fs-search-long-lines");
  test_support::TempDir short_lines("fs-search-short-lines");
  for (int i = 0; i < 8; ++i) {
    put(long_lines / fmt::format("d{}/one-line.txt", i % 3), repeated(200'000, "") + "\n");
    put(short_lines / fmt::format("d{}/lines.txt", i % 3), repeated(200'000, "\n"));
  }
  auto regex = support::Regex::compile("(a|aa)+$");
  ASSERT_TRUE(regex);

  const std::vector<StopCase> cases = {
      {"time limit, long lines", true, 20ms, -1ms, SearchStop::time_limit},
      {"time limit, short lines", false, 20ms, -1ms, SearchStop::time_limit},
      {"cancelled meanwhile, long lines", true, 0ms, 30ms, SearchStop::cancelled},
      {"cancelled meanwhile, short lines", false, 0ms, 30ms, SearchStop::cancelled},
      {"cancelled before", false, 0ms, 0ms, SearchStop::cancelled},
      {"cancelled after a time limit", false, 10ms, 2000ms, SearchStop::time_limit},
  };
  for (const auto& c : cases) {
    TreeSearchLimits limits{.max_results = 1000};
    if (c.time_limit > 0ms) limits.time_limit = c.time_limit;
    std::stop_source source;
    if (c.cancel_after == 0ms) source.request_stop();
    std::jthread canceller;
    if (c.cancel_after > 0ms)
      canceller = std::jthread([&source, after = c.cancel_after](std::stop_token done) {
        for (auto until = std::chrono::steady_clock::now() + after;
             !done.stop_requested() && std::chrono::steady_clock::now() < until;)
          std::this_thread::sleep_for(1ms);
        source.request_stop();
      });
    const auto start = std::chrono::steady_clock::now();
    TreeSearch found = search_tree((c.long_lines ? long_lines : short_lines).path().string(),
                                   *regex, limits, source.get_token());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << c.label;
    EXPECT_EQ(found.stopped, c.expected) << c.label;
    EXPECT_EQ(found.reply, "") << c.label;
    EXPECT_FALSE(found.error) << c.label;
  }
}

// Without a reason to stop, the same search ends with its results; a small tree keeps the test
// short.
TEST(FsSearchWalk, ATimeLimitThatIsNotReachedChangesNothing) {
  test_support::TempDir dir("fs-search-in-time");
  put(dir / "a.txt", "needle\n" + costly_run + "\n" + std::string(22, 'a') + "\n");
  auto regex = support::Regex::compile("(a|aa)+$|needle");
  ASSERT_TRUE(regex);
  std::stop_source source;
  TreeSearch found =
      search_tree(dir.path().string(), *regex, {.time_limit = 60s}, source.get_token());
  EXPECT_EQ(found.stopped, SearchStop::none);
  EXPECT_EQ(found.count, 1u);
  EXPECT_NE(found.reply.find(R"("line":3)"), std::string::npos) << found.reply;
}

// A reply too small to share its copy out, and a search that finds nothing at all, take no
// thread of the walk pool: no run is queued for them (the walk itself stays on the calling
// thread, its helpers not due within the test).
TEST(FsSearchWalk, ASmallReplyQueuesNoRunOnTheWalkPool) {
  test_support::TempDir dir("fs-search-small");
  put(dir / "a.txt", "needle\n");
  put(dir / "sub/b.txt", "hay\n");
  const std::vector<std::pair<const char*, std::size_t>> cases = {{"absent", 0}, {"needle", 1}};
  for (const auto& [pattern, count] : cases) {
    auto regex = support::Regex::compile(pattern);
    ASSERT_TRUE(regex);
    const std::uint64_t before = support::WalkPool::shared().runs_queued();
    TreeSearch found = search_tree(dir.path().string(), *regex, {.alone_for = 1h});
    EXPECT_EQ(found.stopped, SearchStop::none) << pattern;
    EXPECT_EQ(found.count, count) << pattern;
    EXPECT_EQ(support::WalkPool::shared().runs_queued(), before) << pattern;
  }
}

}  // namespace
}  // namespace nimo_bridge::commands
