/*
 * Runs run_shell_command end to end and checks either its JSON reply or its CommandError. Each
 * call is spawned as a coroutine on a two-thread io_context, and the test blocks on a future for
 * the result. The fixture records this process's children before each test. TearDown then requires
 * that the same set comes back, so every case also proves that its children were reaped. The cases
 * cover output and exit codes, the working folder, refused requests and spawn failures, the
 * per-stream output cap, the time limit, concurrent calls, and the default and cap of
 * shell_time_limit.
 */
#include "commands/shell.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "commands/shell_test_support.h"

namespace nimo_bridge::commands {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using shell_test::child_pids;
using shell_test::eventually;

class ShellExecute : public ::testing::Test {
 protected:
  // The snapshot is taken before the test body, so children that already exist are not counted
  // against this test.
  void SetUp() override { before_ = child_pids(); }

  // eventually keeps re-reading /proc until the sets match, rather than judging a single reading
  // taken while a killed child may still be listed.
  void TearDown() override {
    // Every child of a call is reaped (a timed-out one by the reaper, a moment later).
    EXPECT_TRUE(eventually([this] { return child_pids() == before_; }))
        << "a child was left behind";
  }

  CommandResult run(json args) {
    // co_spawn with use_future hands the coroutine to the runtime's worker threads. get() blocks
    // this thread until the coroutine returns its CommandResult.
    return boost::asio::co_spawn(runtime_.io(), run_shell_command(std::move(args), nullptr),
                                 boost::asio::use_future)
        .get();
  }

  // On failure it records the error message and returns null JSON, so the checks that follow fail
  // cleanly instead of dereferencing an error.
  json ok(json args) {
    auto result = run(std::move(args));
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : json();
  }

  shell_test::Runtime runtime_;
  shell_test::TempDir dir_;
  std::set<int> before_;
};

TEST_F(ShellExecute, RepliesWithOutputAndExitCode) {
  struct Case {
    json args;
    std::string out;
    std::string err;
    int exit_code;
  };
  // Each reply must hold exactly these four keys. A shell killed by a signal reports exit_code -1.
  // A command padded with spaces still runs unchanged.
  const std::vector<Case> cases = {
      {{{"command", " echo hi "}}, "hi\n", "", 0},
      {{{"command", "echo 'a   b'"}}, "a   b\n", "", 0},
      {{{"command", "echo out; echo err >&2; exit 3"}}, "out\n", "err\n", 3},
      {{{"command", "kill -9 $$"}}, "", "", -1},
      // Standard input is at its end from the start.
      {{{"command", "cat; read line; echo \"read $?\""}}, "read 1\n", "", 0},
      // Bytes that are not UTF-8 become U+FFFD; the rest is kept.
      {{{"command", "printf 'ok\\377\\376!'"}}, "ok\xEF\xBF\xBD\xEF\xBF\xBD!", "", 0},
      {{{"command", "printf '\\342\\202' >&2"}}, "", "\xEF\xBF\xBD", 0},
      // The shell named is the one that runs the line.
      {{{"command", "echo $0"}, {"shell", "sh"}}, "sh\n", "", 0},
      {{{"command", "echo fine"}, {"timeout_ms", 1'000'000}, {"cwd", nullptr}}, "fine\n", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const json reply = ok(c.args);
    EXPECT_EQ(reply, (json{{"exit_code", c.exit_code},
                           {"stderr", c.err},
                           {"stdout", c.out},
                           {"timed_out", false}}));
  }
}

TEST_F(ShellExecute, RunsInTheGivenFolder) {
  // The canonical form keeps the comparison valid even when the temporary folder's path passes
  // through a symlink.
  const std::string folder = std::filesystem::canonical(dir_.path()).string();
  EXPECT_EQ(ok({{"command", "pwd"}, {"cwd", folder}})["stdout"], folder + "\n");
  std::filesystem::create_directory(dir_.path() / "real");
  // The link case uses pwd -P to show that the command really runs inside the directory the link
  // resolves to.
  std::filesystem::create_directory_symlink(dir_.path() / "real", dir_.path() / "link");
  EXPECT_EQ(ok({{"command", "pwd -P"}, {"cwd", (dir_.path() / "link").string()}})["stdout"],
            std::filesystem::canonical(dir_.path() / "real").string() + "\n");
}

TEST_F(ShellExecute, RefusesBadRequestsAndMissingShells) {
  std::ofstream(dir_.path() / "file") << "x";
  const std::string file = (dir_.path() / "file").string();
  const std::string missing = (dir_.path() / "missing").string();
  struct Case {
    json args;
    int status;
    std::string message;
  };
  // Refused requests are 400 with the reason, while a shell program that cannot be started is 500
  // with the system error text and number. A regular file given as cwd is reported the same way as
  // a missing path. The whitespace cases include non-ASCII spaces, so emptiness is judged beyond
  // ASCII. The NUL case builds its string with an explicit length of 8 so that the embedded zero
  // byte is kept.
  const std::vector<Case> cases = {
      {nullptr, 400, "invalid type: null, expected struct ShellArgs"},
      {json::object(), 400, "missing field `command`"},
      {{{"command", "   "}}, 400, "command is empty"},
      {{{"command", "\t\n "}}, 400, "command is empty"},
      {{{"command", "\u3000\u00a0"}}, 400, "command is empty"},
      {{{"command", "pwd"}, {"cwd", file}}, 400, "cwd does not exist: " + file},
      {{{"command", "pwd"}, {"cwd", missing}}, 400, "cwd does not exist: " + missing},
      {{{"command", std::string("echo a\0b", 8)}}, 400, "command must not contain NUL characters"},
      {{{"command", "true"}, {"shell", "no-such-shell-here"}},
       500,
       "spawn no-such-shell-here: No such file or directory (os error 2)"},
      {{{"command", "true"}, {"shell", file}},
       500,
       fmt::format("spawn {}: Permission denied (os error 13)", file)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto result = run(c.args);
    // ASSERT ends the whole test if a call succeeds, because error() would be invalid after that.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (CommandError{c.status, c.message}));
  }
}

// Builds the text that seq prints for 1..count, one number per line; for example, numbers(3) is
// "1\n2\n3\n".
std::string numbers(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += fmt::format("{}\n", i);
  return text;
}

TEST_F(ShellExecute, KeepsTheFirstMebibyteOfEachStreamAndDrainsTheRest) {
  // 1,000,000 bytes fit whole.
  const json small = ok({{"command", "head -c 1000000 /dev/zero | tr '\\0' x"}});
  EXPECT_EQ(small["stdout"], std::string(1'000'000, 'x'));

  // About 6.9 MB on standard output and 4.1 MB on standard error: the child is never blocked,
  // ends by itself, and each stream keeps its first 1,048,576 bytes.
  const json large =
      ok({{"command", "seq 1 1000000; seq 1 600000 >&2; exit 4"}, {"timeout_ms", 60'000}});
  EXPECT_EQ(large["timed_out"], false);
  EXPECT_EQ(large["exit_code"], 4);
  // The cut falls wherever the byte limit lands, even in the middle of a number. The expected text
  // is therefore the full sequence cut to the same length.
  EXPECT_EQ(large["stdout"], numbers(1'000'000).substr(0, shell_output_limit));
  EXPECT_EQ(large["stderr"], numbers(600'000).substr(0, shell_output_limit));
}

TEST_F(ShellExecute, ACommandThatOverrunsItsLimitIsKilledAndReportedAsTimedOut) {
  const auto started = std::chrono::steady_clock::now();
  // The command prints before it sleeps, yet the expected stdout is empty and stderr holds only
  // the timeout message. Output gathered before the kill is not returned.
  const json reply = ok({{"command", "echo partial; sleep 5"}, {"timeout_ms", 1000}});
  EXPECT_EQ(reply, (json{{"exit_code", -1},
                         {"stderr", "command timed out after 1000ms"},
                         {"stdout", ""},
                         {"timed_out", true}}));
  // Finishing under 4 s shows that the kill comes near the 1000 ms limit, not after the 5 s sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST_F(ShellExecute, ABackgroundProcessHoldingThePipesRunsIntoTheLimit) {
  // The shell ends at once; the background sleep keeps the pipes open and is not signalled.
  const auto pid_file = dir_.path() / "pid";
  const json reply = ok({{"command", fmt::format("sleep 100 & echo $! > '{}'", pid_file.string())},
                         {"timeout_ms", 2000}});
  // The call keeps waiting for the pipes to close after the shell has exited, so it ends by
  // reporting a timeout.
  EXPECT_EQ(reply["timed_out"], true);
  EXPECT_EQ(reply["stderr"], "command timed out after 2000ms");
  int sleeper = 0;
  std::ifstream(pid_file) >> sleeper;
  ASSERT_GT(sleeper, 0);
  // The sleeper was started by the shell, not by this process, so the fixture's child check does
  // not cover it. The test kills it itself.
  EXPECT_TRUE(std::filesystem::exists(fmt::format("/proc/{}", sleeper)))
      << "only the shell is killed";
  ::kill(sleeper, SIGKILL);
}

// All four calls are started before any result is awaited. Each reply must carry its own index,
// which shows that the outputs of concurrent calls are not mixed.
TEST_F(ShellExecute, CallsRunSideBySide) {
  std::vector<std::future<CommandResult>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(boost::asio::co_spawn(
        runtime_.io(),
        run_shell_command(json{{"command", fmt::format("sleep 0.2; echo {}", i)}}, nullptr),
        boost::asio::use_future));
  }
  for (int i = 0; i < 4; ++i) {
    auto result = calls[i].get();
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["stdout"], fmt::format("{}\n", i));
  }
}

// An absent value gives 120,000 ms. Values up to 600,000 pass through unchanged, and anything
// larger, up to UINT64_MAX, is clamped to 600,000.
TEST(ShellTimeLimit, DefaultsAndCaps) {
  EXPECT_EQ(shell_time_limit(std::nullopt), 120'000u);
  EXPECT_EQ(shell_time_limit(1000), 1000u);
  EXPECT_EQ(shell_time_limit(600'000), 600'000u);
  EXPECT_EQ(shell_time_limit(1'000'000), 600'000u);
  EXPECT_EQ(shell_time_limit(UINT64_MAX), 600'000u);
}

}  // namespace
}  // namespace nimo_bridge::commands
