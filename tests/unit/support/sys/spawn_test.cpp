/*
 * Exercises the process layer end to end with real programs such as sh, cat, grep, sleep and env.
 * Each test builds a Command naming a program, arguments, working folder, environment, standard
 * streams and process group. It then either calls spawn for a child handle, whose streams are
 * taken, read or written and which is waited on or killed, or hands the command to run_to_end or
 * capture_output, which run it to its end and return an ExitStatus or captured text. Failures come
 * back as errors whose message is checked word for word. Several tests change state the whole test
 * process shares (environment variables, the thread's signal mask, SIGPIPE's action), and some
 * read Linux's /proc.
 */
#include "support/sys/spawn.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"
#include "test_env.h"

#include "support/sys/capture.h"

namespace support::sys {
namespace {

using test_support::slurp;

namespace stdfs = std::filesystem;

// The whole script is one argument after -c, so inside it $$ is the shell's own pid and a kill of
// $$ ends the process that was started.
Command shell(std::string script) {
  return Command{.program = "sh", .args = {"-c", std::move(script)}};
}

/// Runs the command with its output captured; fails the test when it cannot run.
CapturedOutput run(Command command) {
  // The streamed error text is built only when the expectation fails, because gtest evaluates a
  // failure message only then, so error() is never called on a value.
  auto output = capture_output(std::move(command));
  EXPECT_TRUE(output.has_value()) << output.error().message;
  // An empty CapturedOutput on failure lets the caller's checks fail on content instead of reading
  // a missing value.
  return output.value_or(CapturedOutput{});
}

using test_support::TempDir;

TEST(Spawn, ReportsExitCodesAndSignals) {
  struct Case {
    const char* script;
    ExitStatus expected;
  };
  // A script that kills its own shell yields a status with only the signal set, so the same
  // comparison covers both ways a child can end.
  const Case cases[] = {
      {"exit 0", {.code = 0}},
      {"exit 3", {.code = 3}},
      {"exit 255", {.code = 255}},
      {"kill -9 $$", {.signal = SIGKILL}},
      {"kill -TERM $$", {.signal = SIGTERM}},
  };
  for (const auto& c : cases) {
    auto status = run_to_end(shell(c.script));
    ASSERT_TRUE(status) << c.script << ": " << status.error().message;
    EXPECT_EQ(*status, c.expected) << c.script;
    // success() must hold for code 0 alone: a non-zero code and a death by signal both count as
    // failure.
    EXPECT_EQ(status->success(), c.expected.code == 0) << c.script;
  }
}

TEST(Spawn, StartFailuresCarryTheSystemText) {
  TempDir dir;
  const stdfs::path not_executable = dir.path() / "plain.txt";
  std::ofstream(not_executable) << "echo hi\n";

  struct Case {
    Command command;
    std::string message;
  };
  // Each case fails inside spawn itself, before any program runs, so the error is a message rather
  // than an exit status from the child; system errors read as the strerror text followed by "(os
  // error N)".
  const Case cases[] = {
      {{.program = "no-such-program-for-spawn-test"}, "No such file or directory (os error 2)"},
      {{.program = not_executable.string()}, "Permission denied (os error 13)"},
      {{.program = "sh", .cwd = dir.path() / "missing"}, "No such file or directory (os error 2)"},
      {{.program = "sh", .std_out = Stdio::file(dir.path() / "missing" / "out.log")},
       "No such file or directory (os error 2)"},
      {{.program = "sh", .args = {"-c", std::string("echo a\0b", 8)}}, "nul byte found in command"},
      {{.program = "sh", .env = {.changes = {{"A=B", "c"}}}},
       "invalid environment variable name: A=B"},
  };
  for (const auto& c : cases) {
    auto child = spawn(c.command);
    ASSERT_FALSE(child) << c.command.program;
    EXPECT_EQ(child.error().message, c.message) << c.command.program;
  }
}

TEST(Spawn, PipesCarryEachStreamSeparately) {
  // A non-zero exit is not an error for capture: the run succeeds, and the status carries the code
  // next to both texts.
  auto output = run(shell("printf out; printf err >&2; exit 1"));
  EXPECT_EQ(output.std_out, "out");
  EXPECT_EQ(output.std_err, "err");
  EXPECT_EQ(output.status, ExitStatus{.code = 1});
}

// A child that writes more than is kept still runs to its end: the first bytes are kept, the
// rest is read and dropped, and the other stream is whole.
TEST(Spawn, CapturedOutputKeepsItsFirstBytesOnly) {
  // The zero bytes are turned into 'x' so that any foreign byte in the kept part shows up;
  // stderr's "end" is written only after all of stdout has been taken, so seeing it proves the
  // surplus was drained rather than left to fill the pipe.
  const CapturedOutput output = run(shell(
      fmt::format("head -c {} /dev/zero | tr '\\0' x; echo end >&2", capture_limit + 100'000)));
  EXPECT_TRUE(output.status.success());
  EXPECT_EQ(output.std_out.size(), capture_limit);
  EXPECT_EQ(output.std_out.find_first_not_of('x'), std::string::npos);
  EXPECT_EQ(output.std_err, "end\n");
}

// A stop requested before or while the child runs ends it with SIGTERM, for both ways of
// running one, and the run reports that it was stopped; a stop that is never requested changes
// nothing.
TEST(Spawn, AStopEndsTheChild) {
  using Run = std::function<Result<void>(std::stop_token)>;
  // Both runners are wrapped to one signature that drops their success value, so a single loop can
  // drive each the same way.
  const std::pair<const char*, Run> runs[] = {
      {"capture_output",
       [](std::stop_token stop) -> Result<void> {
         // exec makes sleep the very process that was started, so the signal sent to that pid ends
         // the program holding the pipes instead of a shell whose sleep child could outlive it.
         auto ran = capture_output(shell("exec sleep 30"), std::move(stop));
         if (!ran) return std::unexpected(std::move(ran).error());
         return {};
       }},
      {"run_to_end",
       [](std::stop_token stop) -> Result<void> {
         auto ran = run_to_end(shell("exec sleep 30"), std::move(stop));
         if (!ran) return std::unexpected(std::move(ran).error());
         return {};
       }},
  };
  for (const auto& [name, run_child] : runs) {
    std::stop_source before;
    before.request_stop();
    auto stopped = run_child(before.get_token());
    ASSERT_FALSE(stopped) << name;
    EXPECT_EQ(stopped.error().message, stopped_early) << name;

    std::stop_source later;
    // The stop lands 200 ms into a 30-second sleep, so the run returns only because the child was
    // ended; stopper is declared after later and destroyed first, joining before the stop_source
    // it refers to goes away.
    std::jthread stopper([&later] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      later.request_stop();
    });
    stopped = run_child(later.get_token());
    ASSERT_FALSE(stopped) << name;
    EXPECT_EQ(stopped.error().message, stopped_early) << name;
  }
  // A stop that came first starts nothing.
  TempDir dir;
  const stdfs::path mark = dir.path() / "ran";
  std::stop_source first;
  first.request_stop();
  // Either call starting the shell would create the mark file; the path is single-quoted so the
  // shell reads it as one word.
  EXPECT_FALSE(capture_output(shell("touch '" + mark.string() + "'"), first.get_token()));
  EXPECT_FALSE(run_to_end(shell("touch '" + mark.string() + "'"), first.get_token()));
  EXPECT_FALSE(stdfs::exists(mark));

  std::stop_source unused;
  auto output = capture_output(shell("echo done"), unused.get_token());
  ASSERT_TRUE(output);
  EXPECT_EQ(output->std_out, "done\n");
}

TEST(Spawn, StandardErrorCanJoinStandardOutput) {
  // Joining stderr to stdout puts both on one pipe, which keeps the three lines in the order they
  // were written and leaves no stderr stream to take.
  auto child = spawn({.program = "sh",
                      .args = {"-c", "echo one; echo two >&2; echo three"},
                      .std_out = Stdio::pipe(),
                      .std_err = Stdio::same_as_stdout()});
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_FALSE(child->take_stderr());
  auto out = child->take_stdout();
  ASSERT_TRUE(out);
  std::string text;
  char buffer[256];
  // read_some returning 0 marks end of file, which comes only once every holder of the pipe's
  // write end, here the child, has closed it.
  for (;;) {
    auto n = out->read_some(buffer);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    text.append(buffer, *n);
  }
  EXPECT_EQ(text, "one\ntwo\nthree\n");
  EXPECT_EQ(child->wait().value(), ExitStatus{.code = 0});
}

TEST(Spawn, StandardInputFromPipeOrNullDevice) {
  auto child = spawn({.program = "cat", .std_in = Stdio::pipe(), .std_out = Stdio::pipe()});
  ASSERT_TRUE(child) << child.error().message;
  {
    // The inner scope ends the writer, closing the pipe; without that cat would never see end of
    // input and the read loop below would wait forever.
    auto in = child->take_stdin();
    ASSERT_TRUE(in);
    ASSERT_TRUE(in->write_all("fed through the pipe"));
  }  // closing the pipe ends cat's input
  auto out = child->take_stdout();
  char buffer[64];
  std::string text;
  for (auto n = out->read_some(buffer); n && *n > 0; n = out->read_some(buffer)) {
    text.append(buffer, *n);
  }
  EXPECT_EQ(text, "fed through the pipe");
  EXPECT_EQ(child->wait().value(), ExitStatus{.code = 0});

  // The null device gives cat end of input at once, so it writes nothing and exits with 0.
  auto from_null = run({.program = "cat", .std_in = Stdio::null()});
  EXPECT_EQ(from_null.std_out, "");
  EXPECT_EQ(from_null.status, ExitStatus{.code = 0});
}

TEST(Spawn, WritingToAChildThatLeftFailsWithoutKillingTheBridge) {
  // The test process keeps SIGPIPE at its default, which would end it on a raw write.
  auto child = spawn({.program = "true", .std_in = Stdio::pipe()});
  ASSERT_TRUE(child) << child.error().message;
  // Waiting first makes sure the child is gone and its read end closed, so the write below meets a
  // pipe with no reader.
  ASSERT_TRUE(child->wait());
  auto in = child->take_stdin();
  auto written = in->write_all("nobody reads this");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "Broken pipe (os error 32)");
  sigset_t pending;
  // No SIGPIPE is left pending, and the test process is still alive, so write_all reports the
  // broken pipe only as an error value.
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(Spawn, OutputToFilesTruncatesOrAppends) {
  TempDir dir;
  const stdfs::path log = dir.path() / "child.log";
  std::ofstream(log) << "old content\n";

  ASSERT_TRUE(run_to_end({.program = "sh",
                          .args = {"-c", "echo first; echo oops >&2"},
                          .std_out = Stdio::file(log),
                          .std_err = Stdio::same_as_stdout()}));
  // The earlier content is gone, so a plain file target truncates, and the joined stderr lands in
  // the same file after stdout's line.
  EXPECT_EQ(slurp(log), "first\noops\n");
  ASSERT_TRUE(run_to_end({.program = "sh",
                          .args = {"-c", "echo second"},
                          .std_out = Stdio::file(log, FileMode::append)}));
  EXPECT_EQ(slurp(log), "first\noops\nsecond\n");

  auto from_file = run({.program = "cat", .std_in = Stdio::file(log)});
  EXPECT_EQ(from_file.std_out, "first\noops\nsecond\n");
}

TEST(Spawn, WorkingFolderAndRelativeProgramPath) {
  TempDir dir;
  const stdfs::path script = dir.path() / "where.sh";
  std::ofstream(script) << "#!/bin/sh\npwd\n";
  // owner_all gives the owner read, write and execute, which running the script needs.
  stdfs::permissions(script, stdfs::perms::owner_all);

  // The relative program name is taken from the child's working folder, not the test's.
  auto output = run({.program = "./where.sh", .cwd = dir.path()});
  // Compared with the canonical form so the check still holds when the temporary folder's path
  // runs through a symbolic link.
  EXPECT_EQ(output.std_out, stdfs::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(output.status, ExitStatus{.code = 0});
}

TEST(Spawn, EnvironmentInheritsWithChangesOrStartsEmpty) {
  ASSERT_EQ(::setenv("SPAWN_TEST_KEPT", "kept", 1), 0);
  ASSERT_EQ(::setenv("SPAWN_TEST_GONE", "gone", 1), 0);
  // ${SPAWN_TEST_GONE-unset} expands to "unset" only when the variable is absent, so it tells a
  // removed variable from an empty one; of the two changes to SPAWN_TEST_NEW the later one wins.
  auto changed =
      run({.program = "sh",
           .args = {"-c", "echo $SPAWN_TEST_KEPT:${SPAWN_TEST_GONE-unset}:$SPAWN_TEST_NEW"},
           .env = {.changes = {{"SPAWN_TEST_GONE", std::nullopt},
                               {"SPAWN_TEST_NEW", "one"},
                               {"SPAWN_TEST_NEW", "two"}}}});
  EXPECT_EQ(changed.std_out, "kept:unset:two\n");

  // The program is still found on the bridge's PATH although the child has none.
  auto exact = run(
      {.program = "env", .env = {.base = Environment::Base::empty, .changes = {{"ONLY", "this"}}}});
  EXPECT_EQ(exact.std_out, "ONLY=this\n");
  ::unsetenv("SPAWN_TEST_KEPT");
  ::unsetenv("SPAWN_TEST_GONE");
}

TEST(Spawn, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
  // SIGPIPE ignored and SIGUSR1 and SIGTERM blocked in the calling thread set up a parent state
  // the child must not take over.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  // /proc/self here is grep's own status, so the lines describe the child rather than the test
  // process.
  auto output = run({.program = "grep", .args = {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}});

  // The old mask and action are put back right after the run, so later tests see the process as it
  // was.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  // An all-zero mask in both lines means the child blocks and ignores no signal at all.
  EXPECT_EQ(output.std_out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// Lists the entries of /proc/<pid>/fd, whose names are the numbers of the process's open
// descriptors; the iterator throws if the process is already gone.
std::set<std::string> open_descriptors(int pid) {
  std::set<std::string> names;
  for (const auto& entry :
       stdfs::directory_iterator(stdfs::path("/proc") / std::to_string(pid) / "fd")) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(Spawn, ChildInheritsOnlyItsStandardStreams) {
  // A listening socket as the bridge opens it (close-on-exec), and a descriptor that some
  // library opened without the flag: neither may reach the child.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The zero-initialised address leaves port 0, so bind takes any free loopback port.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  const int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 0);

  auto child = spawn({.program = "sleep",
                      .args = {"30"},
                      .std_in = Stdio::null(),
                      .std_out = Stdio::pipe(),
                      .std_err = Stdio::null()});
  ASSERT_TRUE(child) << child.error().message;
  // posix_spawn returns once the program runs, but its dynamic loader may still hold a library
  // open on descriptor 3 for a moment; a leaked descriptor stays, so wait for the table to settle.
  std::set<std::string> table;
  // Up to 500 tries 10 ms apart, about five seconds in all; a leaked descriptor keeps the set from
  // ever matching, and the check below then fails on the last table read.
  for (int attempt = 0; attempt < 500; ++attempt) {
    table = open_descriptors(child->pid());
    if (table == std::set<std::string>{"0", "1", "2"}) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(table, (std::set<std::string>{"0", "1", "2"}));

  // The sleep is killed rather than left for 30 seconds, and waiting reaps it so no zombie
  // outlives the test.
  ASSERT_TRUE(child->kill(SIGKILL));
  EXPECT_EQ(child->wait().value(), ExitStatus{.signal = SIGKILL});
  ::close(listener);
  ::close(inheritable);
}

TEST(Spawn, NewProcessGroupIsLedByTheChild) {
  auto own = spawn({.program = "sleep", .args = {"30"}, .group = ProcessGroup::new_group});
  auto shared = spawn({.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(own && shared);
  // A child in a new group leads it, so its group id equals its pid; without that option it stays
  // in the test's group.
  EXPECT_EQ(::getpgid(own->pid()), own->pid());
  EXPECT_EQ(::getpgid(shared->pid()), ::getpgrp());

  // Signalling by group reaches the child that leads it; the child sharing the test's group is
  // killed on its own so the test process is not signalled.
  ASSERT_TRUE(signal_process_group(own->pid(), SIGTERM));
  EXPECT_EQ(own->wait().value(), ExitStatus{.signal = SIGTERM});
  ASSERT_TRUE(shared->kill(SIGKILL));
  EXPECT_EQ(shared->wait().value(), ExitStatus{.signal = SIGKILL});
}

TEST(Capture, DrainsBothStreamsTogether) {
  // Each stream gets far more than a pipe holds, alternating, so reading one stream to its end
  // before the other would stall the child.
  auto output =
      run(shell("i=0; while [ $i -lt 200 ]; do head -c 2000 /dev/zero; head -c 2000 /dev/zero >&2; "
                "i=$((i+1)); done"));
  // 200 rounds of 2000 bytes give 400,000 bytes on each stream.
  EXPECT_EQ(output.std_out.size(), 400'000u);
  EXPECT_EQ(output.std_err.size(), 400'000u);
  EXPECT_EQ(output.status, ExitStatus{.code = 0});
}

TEST(Spawn, ABareNameFromThePathLookupRunsTheFileThatWasFound) {
  // The lookup found "tool" in the working folder; starting it must not search PATH again and
  // run another "tool" from there.
  TempDir here;
  TempDir elsewhere;
  // The two copies exit with 3 and 4, so the status shows which file actually ran.
  for (const auto& [folder, code] : {std::pair{here.path(), 3}, std::pair{elsewhere.path(), 4}}) {
    std::ofstream(folder / "tool") << "#!/bin/sh\nexit " << code << "\n";
    stdfs::permissions(folder / "tool", stdfs::perms::owner_all);
  }
  // PATH lists elsewhere's folder first, so a fresh search for "tool" would find the copy that
  // exits with 4.
  const std::string search = elsewhere.path().string() + ":/usr/bin:/bin";
  ScopedEnv path("PATH", search.c_str());
  // Both the bare name and the full path in the working folder must run that folder's copy, which
  // exits with 3.
  for (const auto& [found, expected] :
       {std::pair{stdfs::path("tool"), 3}, std::pair{here.path() / "tool", 3}}) {
    auto status = run_to_end(Command{.program = program_from_path(found), .cwd = here.path()});
    ASSERT_TRUE(status.has_value()) << status.error().message;
    EXPECT_EQ(*status, ExitStatus{.code = expected}) << found;
  }
}

}  // namespace
}  // namespace support::sys
