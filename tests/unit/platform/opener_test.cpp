#include "platform/opener.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/fake_bin.h"

namespace platform {
namespace {

namespace stdfs = std::filesystem;
using test_support::FakeBin;

// An opener in the foreground mode of plain window managers: it runs "the browser" and stays
// until that quits. It records its pid (that of the sleeping program, through exec) and its
// arguments, and writes to its output, which must go nowhere.
TEST(OpenLocation, ReturnsWhileTheOpenerRunsAndTheOpenerIsReaped) {
  FakeBin bin;
  bin.add("xdg-open", bin.record_args("args") +
                          "echo 'opener output is discarded'\n"
                          "echo 'opener errors are discarded' >&2\n"
                          "echo $$ > '" +
                          (bin.dir() / "pid").string() +
                          "'\n"
                          "exec /bin/sleep 30\n");

  const auto start = std::chrono::steady_clock::now();
  open_location("https://app.example/app");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  ASSERT_TRUE(test_support::eventually([&] { return !bin.lines("pid").empty(); }))
      << "xdg-open never ran";
  const int pid = std::stoi(bin.lines("pid").at(0));
  EXPECT_EQ(bin.lines("args"), std::vector<std::string>{"https://app.example/app"});
  const stdfs::path proc = "/proc/" + std::to_string(pid);
  ASSERT_TRUE(test_support::eventually([&] {
    std::error_code ec;
    return stdfs::read_symlink(proc / "exe", ec).filename() == "sleep";
  }));
  for (const char* stream : {"0", "1", "2"})
    EXPECT_EQ(stdfs::read_symlink(proc / "fd" / stream), "/dev/null") << stream;

  // Ended early, it is collected by the process-wide reaper: no zombie stays behind.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(test_support::eventually([&] { return !stdfs::exists(proc); }));
}

}  // namespace
}  // namespace platform
