/*
 * Tests the process helpers used by background jobs. run_piped_process starts a command, feeds
 * both of its output streams line by line into a JobTracker's log, and turns a spawn failure or a
 * failed exit into an error. pump_child_output reads a single stream into the log.
 * kill_process_group ends a child that was started as the leader of its own process group. The
 * small helpers query the kernel directly: waitid with WNOWAIT tells a zombie from a reaped child
 * without reaping it, and live_members scans /proc for the living members of a group.
 */
#include "commands/process.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/sys/fd.h"
#include "support/temp_dir.h"

namespace nimo_bridge {
namespace {

using test_support::eventually;

using namespace std::chrono_literals;
using support::sys::Child;
using support::sys::Command;
using support::sys::ExitStatus;
namespace stdfs = std::filesystem;

// Running through sh -c lets each case mix commands, redirections, signals and exit codes in one
// string.
Command shell(std::string script) {
  return Command{.program = "sh", .args = {"-c", std::move(script)}};
}

std::vector<std::string> logs_of(const JobTracker& tracker) { return tracker.snapshot().logs; }

// WNOHANG with WNOWAIT only peeks: si_pid is set to pid only when the child has exited but has not
// been reaped, and the child stays waitable for the code under test.
bool zombie(int pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// ECHILD means pid is no longer a child of this process, which for a child spawned here means it
// has already been reaped.
bool reaped(int pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
         errno == ECHILD;
}

/// Processes of the group `pgid` that are still alive (zombies left to some other parent do
/// not count: they run nothing).
std::vector<int> live_members(int pgid) {
  std::vector<int> members;
  for (const auto& entry : stdfs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // The command name in parentheses may itself contain spaces or ')', so the fields are read
    // only after the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    int group = 0;
    // The three fields after the name are the state, the parent pid and the process group id.
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &group) != 3) continue;
    // X (dead) is skipped along with Z, since such an entry runs nothing either.
    if (group == pgid && state != 'Z' && state != 'X') members.push_back(std::stoi(name));
  }
  return members;
}

// CR LF and LF end a line. A lone CR stays inside the line, so a redrawn progress bar becomes one
// entry. A final line without LF is still logged. A CR before CR LF is kept ("b\r"). Each invalid
// or truncated UTF-8 sequence becomes U+FFFD.
TEST(RunPipedProcess, CutsLinesAsTheLogShowsThem) {
  struct Case {
    const char* script;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"true", {}},
      {R"(printf 'first\r\nsecond')", {"first", "second"}},
      {R"(printf '10%%\r20%%\r30%%\ndone\n')", {"10%\r20%\r30%", "done"}},
      {R"(printf 'a\n\nb\r\r\n')", {"a", "", "b\r"}},
      {R"(printf '\377\376bad\n\303')", {"\uFFFD\uFFFDbad", "\uFFFD"}},
  };
  for (const auto& c : cases) {
    JobTracker tracker;
    auto result = run_piped_process(tracker, shell(c.script));
    ASSERT_TRUE(result) << c.script << ": " << result.error().message;
    EXPECT_EQ(logs_of(tracker), c.lines) << c.script;
  }
}

TEST(RunPipedProcess, LinesLongerThanOneReadStayWhole) {
  // A line of 8191 bytes and a two-byte character make the character straddle the first 8 KiB
  // read; the 20,000-byte line spans three reads and ends in CR LF.
  JobTracker tracker;
  auto result = run_piped_process(
      tracker, shell("head -c 8191 /dev/zero | tr '\\0' a; printf '\\303\\251\\n'; "
                     "head -c 20000 /dev/zero | tr '\\0' x; printf '\\r\\nend\\n'"));
  ASSERT_TRUE(result) << result.error().message;
  const auto logs = logs_of(tracker);
  ASSERT_EQ(logs.size(), 3u);
  // The é arrives whole even though its two bytes fall on either side of the read boundary, so the
  // reader must carry a partial character over to the next read.
  EXPECT_EQ(logs[0], std::string(8191, 'a') + "\u00e9");
  // The CR of this CR LF is dropped even though it arrives several reads after the start of the
  // line.
  EXPECT_EQ(logs[1], std::string(20000, 'x'));
  EXPECT_EQ(logs[2], "end");
}

// A line that goes on for megabytes without its end (a progress bar redrawn in place) is held in
// bounded memory: what reaches the log is its last 64 KiB or a few bytes more, and what follows
// it is whole.
TEST(RunPipedProcess, ALineWithoutEndKeepsItsLastBytes) {
  JobTracker tracker;
  auto result = run_piped_process(
      tracker, shell("head -c 4000000 /dev/zero | tr '\\0' x; printf 'tail\\nnext\\n'"));
  ASSERT_TRUE(result) << result.error().message;
  const auto logs = logs_of(tracker);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_GE(logs[0].size(), 64u * 1024);
  EXPECT_LE(logs[0].size(), 64u * 1024 + 8 * 1024 + 5);
  // The newest bytes must survive the trimming, so the line is cut from its front.
  EXPECT_TRUE(logs[0].ends_with("xxtail")) << logs[0].substr(logs[0].size() - 10);
  EXPECT_EQ(logs[1], "next");
}

// After the invalid line, seq prints 3,000 more, and the log keeps only the newest max_log_lines.
// A first entry of 2801 with a last entry of 3000 means that cap is 200, and it also shows that
// the invalid line did not stop the pump.
TEST(RunPipedProcess, InvalidBytesDoNotStopTheReading) {
  JobTracker tracker;
  auto result = run_piped_process(tracker, shell(R"(printf '\200\201\n'; seq 1 3000)"));
  ASSERT_TRUE(result) << result.error().message;
  const auto logs = logs_of(tracker);
  ASSERT_EQ(logs.size(), JobTracker::max_log_lines);
  EXPECT_EQ(logs.front(), "2801");
  EXPECT_EQ(logs.back(), "3000");
}

// The two pipes are read independently, so stdout and stderr lines may interleave in any way.
// Within each stream the order is kept and no line is lost: 60 lines each, 120 in total.
TEST(RunPipedProcess, BothStreamsReachTheLogInTheirOwnOrder) {
  JobTracker tracker;
  auto result = run_piped_process(
      tracker, shell("i=1; while [ $i -le 60 ]; do echo out$i; echo err$i >&2; i=$((i+1)); done"));
  ASSERT_TRUE(result) << result.error().message;
  const auto logs = logs_of(tracker);
  ASSERT_EQ(logs.size(), 120u);
  int next_out = 1;
  int next_err = 1;
  for (const auto& line : logs) {
    if (line.starts_with("out")) {
      EXPECT_EQ(line, "out" + std::to_string(next_out++));
    } else {
      EXPECT_EQ(line, "err" + std::to_string(next_err++));
    }
  }
  EXPECT_EQ(next_out, 61);
  EXPECT_EQ(next_err, 61);
}

// A spawn failure reports the OS error text, a nonzero exit reports Some(code), and death by a
// signal has no code and reports None.
TEST(RunPipedProcess, ReportsTheThreeErrors) {
  struct Case {
    Command command;
    std::string message;
  };
  const Case cases[] = {
      {{.program = "no-such-installer-program"}, "spawn: No such file or directory (os error 2)"},
      {shell("echo before; exit 2"), "command exited Some(2)"},
      {shell("exit 1"), "command exited Some(1)"},
      {shell("kill -9 $$"), "command exited None"},
  };
  for (const auto& c : cases) {
    JobTracker tracker;
    auto result = run_piped_process(tracker, c.command);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message, c.message);
    // The runner writes no closing line; the child's own output is kept.
    const auto logs = logs_of(tracker);
    // Only the script that echoes before exiting leaves any output behind.
    if (c.message == "command exited Some(2)") {
      EXPECT_EQ(logs, std::vector<std::string>{"before"});
    } else {
      EXPECT_TRUE(logs.empty()) << c.message;
    }
  }
}

// cat can only print the file's contents if the runner left the caller's std_in in place.
TEST(RunPipedProcess, StandardInputStaysAsTheCallerSetIt) {
  const test_support::TempDir dir("process-test");
  const stdfs::path input = dir / "input";
  std::ofstream(input) << "fed from a file\n";
  JobTracker tracker;
  auto result =
      run_piped_process(tracker, {.program = "cat", .std_in = support::sys::Stdio::file(input)});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(logs_of(tracker), std::vector<std::string>{"fed from a file"});
}

// A CR at the very end of one read may be the first half of CR LF, so the reader has to wait for
// the next bytes before it ends the line. Split across two reads, the pair must still yield "one",
// not "one\r" followed by an empty line.
TEST(PumpChildOutput, JoinsALineEndSplitAcrossReads) {
  JobTracker tracker;
  pump_child_output(tracker, std::nullopt);  // no stream: returns at once
  EXPECT_TRUE(logs_of(tracker).empty());

  auto ends = support::sys::make_pipe();
  ASSERT_TRUE(ends);
  // std::thread copies its arguments, so the pump gets a copy of tracker; the final check through
  // the test's tracker relies on copies sharing one log.
  std::thread pump(pump_child_output, tracker, support::sys::PipeReader(std::move(ends->read)));
  support::sys::PipeWriter writer(std::move(ends->write));
  ASSERT_TRUE(writer.write_all("one\r"));
  std::this_thread::sleep_for(50ms);  // lets the reader take the CR on its own
  ASSERT_TRUE(writer.write_all("\ntwo"));
  { auto closing = std::move(writer).into_fd(); }
  pump.join();
  EXPECT_EQ(logs_of(tracker), (std::vector<std::string>{"one", "two"}));
}

// setpgid_pre_exec makes the child the leader of its own process group, so its pid also serves as
// the group id, as the getpgid check below confirms.
Child start_group_leader(std::string script) {
  Command command = shell(std::move(script));
  setpgid_pre_exec(command);
  auto child = support::sys::spawn(command);
  EXPECT_TRUE(child) << child.error().message;
  return std::move(*child);
}

TEST(KillProcessGroup, EndsAGroupThatIgnoresTerm) {
  // The ignored disposition passes to the background sleeps, so only SIGKILL ends them.
  Child child = start_group_leader("trap '' TERM; sleep 30 & sleep 30 & wait");
  const int group = child.pid();
  EXPECT_EQ(::getpgid(group), group);
  // Three living members: the shell and its two background sleeps.
  ASSERT_TRUE(eventually([group] { return live_members(group).size() == 3; }));

  const auto started = std::chrono::steady_clock::now();
  kill_process_group(child);
  // Taking at least 800 ms shows that the function waits after SIGTERM before it escalates to
  // SIGKILL.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 800ms);
  EXPECT_EQ(child.known_status(), ExitStatus{.signal = SIGKILL});
  EXPECT_TRUE(reaped(group));
  EXPECT_TRUE(eventually([group] { return live_members(group).empty(); }));
}

TEST(KillProcessGroup, EndsAGroupThatHonoursTerm) {
  Child child = start_group_leader("sleep 30 & sleep 30 & wait");
  const int group = child.pid();
  ASSERT_TRUE(eventually([group] { return live_members(group).size() == 3; }));
  kill_process_group(child);
  // This shell does not ignore TERM, so SIGTERM alone ends it and no escalation follows.
  EXPECT_EQ(child.known_status(), ExitStatus{.signal = SIGTERM});
  EXPECT_TRUE(eventually([group] { return live_members(group).empty(); }));
}

// Even when the leader has already exited, the pause of at least 800 ms still happens; then the
// zombie is reaped and its real exit code 0 is recorded.
TEST(KillProcessGroup, ReapsAChildThatAlreadyEndedAfterThePause) {
  Child child = start_group_leader("exit 0");
  const int pid = child.pid();
  ASSERT_TRUE(eventually([pid] { return zombie(pid); }));
  const auto started = std::chrono::steady_clock::now();
  kill_process_group(child);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 800ms);
  EXPECT_EQ(child.known_status(), ExitStatus{.code = 0});
  EXPECT_TRUE(reaped(pid));
}

TEST(KillProcessGroup, AChildWithoutItsOwnGroupEndsByItsOwnKill) {
  // The group signals find no group of that id (and never reach the bridge's own group).
  auto child = support::sys::spawn({.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(child) << child.error().message;
  kill_process_group(*child);
  // Only the direct SIGKILL reaches this child, because it shares the test's process group.
  EXPECT_EQ(child->known_status(), ExitStatus{.signal = SIGKILL});
  EXPECT_TRUE(reaped(child->pid()));
}

// The text mirrors an optional exit code: a child that dies by a signal has no code, so it reads
// None.
TEST(ExitCodeText, ShowsTheCodeOrNone) {
  EXPECT_EQ(exit_code_text({.code = 0}), "Some(0)");
  EXPECT_EQ(exit_code_text({.code = 127}), "Some(127)");
  EXPECT_EQ(exit_code_text({.signal = SIGKILL}), "None");
}

}  // namespace
}  // namespace nimo_bridge
