/*
 * Tests for background shell tasks: starting a command, polling its status, killing it, listing
 * the registry, and the bounded output tail that holds a task's latest bytes. Each fixture test
 * points the support runtime at a private executor, empties the shared registry, and records the
 * process's child pids first. Teardown kills every registered task, waits until none is running
 * and the child pid set matches the starting one, then resets both. The helpers wrap the start,
 * status and kill commands so that a failed reply records a failure and yields an empty value
 * instead of aborting. The OutputTail tests run without the fixture and feed pieces of many sizes,
 * comparing the kept bytes with the end of the whole stream.
 */
#include "commands/bg_tasks.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/shell_test_support.h"
#include "support/runtime.h"
#include "support/text.h"

namespace nimo_bridge::commands {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using shell_test::child_pids;
using shell_test::eventually;

class BgTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before any task starts, so teardown can show that every child spawned during the test
    // has ended.
    before_ = child_pids();
    // The registry is shared by every test in the process, so clearing it keeps earlier tasks out
    // of counts and listings.
    clear_registry();
    support::set_runtime_executor(runtime_.io().get_executor());
  }

  void TearDown() override {
    // Kill is also sent to finished tasks; its reply is ignored because only the end state is
    // checked below.
    for (const auto& id : ids()) (void)shell_task_kill(json{{"id", id}});
    EXPECT_TRUE(eventually([this] { return none_running(); })) << "a task did not end";
    // The whole set is compared, so a leftover child or an extra pid both fail the check.
    EXPECT_TRUE(eventually([this] { return child_pids() == before_; }))
        << "a child was left behind";
    // Reset only after the tasks have ended, since they were started while this executor was set.
    support::set_runtime_executor({});
    clear_registry();
  }

  static void clear_registry() {
    bg_task_registry().with_locked([](BgTaskList& tasks) { tasks.clear(); });
  }

  static std::vector<std::string> ids() {
    std::vector<std::string> found;
    bg_task_registry().with_locked([&found](const BgTaskList& tasks) {
      for (const auto& shared : tasks) {
        // Each task has its own mutex besides the registry lock, and task fields are read only
        // while holding both.
        std::lock_guard task_lock(shared->mutex);
        // Ids come out in registry order, which the retention test expects to be oldest first.
        found.push_back(shared->task.id);
      }
    });
    return found;
  }

  static std::size_t registry_size() {
    return bg_task_registry().with_locked([](const BgTaskList& tasks) { return tasks.size(); });
  }

  static bool none_running() {
    return bg_task_registry().with_locked([](const BgTaskList& tasks) {
      for (const auto& shared : tasks) {
        std::lock_guard task_lock(shared->mutex);
        if (shared->task.running) return false;
      }
      return true;
    });
  }

  static std::string start(json args) {
    auto started = shell_task_start(args);
    EXPECT_TRUE(started) << started.error().message;
    // On a failed start the id is empty, so later status or kill calls fail with a not-found error
    // instead of crashing.
    return started ? (*started)["id"].get<std::string>() : std::string();
  }

  static json status(const std::string& id) {
    auto reply = shell_task_status(json{{"id", id}});
    EXPECT_TRUE(reply) << reply.error().message;
    return reply ? *reply : json();
  }

  static json kill(const std::string& id) {
    auto reply = shell_task_kill(json{{"id", id}});
    EXPECT_TRUE(reply) << reply.error().message;
    return reply ? *reply : json();
  }

  /// The status once the task has ended.
  static json finished(const std::string& id) {
    json last;
    // Polls status until running is false; on timeout, the last status seen is printed with the
    // failure.
    EXPECT_TRUE(eventually([&] {
      last = status(id);
      return last["running"] == false;
    })) << last.dump();
    return last;
  }

  shell_test::Runtime runtime_;
  shell_test::TempDir dir_;
  std::set<int> before_;
};

TEST_F(BgTasks, AFinishedTaskReportsItsOutputAndExit) {
  const std::string id = start({{"command", "echo hi"}});
  EXPECT_EQ(id.size(), 36u);
  const json done = finished(id);
  EXPECT_EQ(done["cancelled"], false);
  EXPECT_EQ(done["command"], "echo hi");
  EXPECT_EQ(done["cwd"], nullptr);
  EXPECT_EQ(done["exit_code"], 0);
  EXPECT_EQ(done["id"], id);
  EXPECT_EQ(done["output_tail"], "hi\n");
  // An ended task must carry finished_at as an unsigned number, no earlier than started_at.
  ASSERT_TRUE(done["finished_at"].is_number_unsigned());
  EXPECT_GE(done["finished_at"].get<std::uint64_t>(), done["started_at"].get<std::uint64_t>());
  // The floor rules out a zero or unset start time.
  EXPECT_GE(done["started_at"].get<std::uint64_t>(), 1'600'000'000u);
  // Nine keys: cancelled, command, cwd, exit_code, finished_at, id, output_tail, running and
  // started_at, so any added field fails here.
  EXPECT_EQ(done.size(), 9u);
  // A kill after the end is not an error: ok stays true, nothing is cancelled, and the reason says
  // why.
  EXPECT_EQ(kill(id), (json{{"cancelled", false}, {"ok", true}, {"reason", "already finished"}}));
}

TEST_F(BgTasks, OutcomesOfTheShell) {
  struct Case {
    json args;
    json exit_code;
    std::string tail;
  };
  // Made canonical so that the path given as cwd and the one pwd prints are the same string.
  const std::string folder = std::filesystem::canonical(dir_.path()).string();
  // A shell killed by a signal reports a null exit_code rather than a number. In the cwd case, cat
  // must end at once with no output, so the task's standard input supplies nothing, and echo $0
  // shows the chosen shell.
  const std::vector<Case> cases = {
      {{{"command", "exit 7"}}, 7, ""},
      {{{"command", "echo before; kill -9 $$"}}, nullptr, "before\n"},
      // Both streams land in one tail in the order they arrived.
      {{{"command", "echo out1; sleep 0.3; echo err1 >&2; sleep 0.3; echo out2"}},
       0,
       "out1\nerr1\nout2\n"},
      {{{"command", "pwd; cat; echo $0"}, {"cwd", folder}, {"shell", "sh"}}, 0, folder + "\nsh\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const json done = finished(start(c.args));
    EXPECT_EQ(done["exit_code"], c.exit_code);
    EXPECT_EQ(done["cancelled"], false);
    EXPECT_EQ(done["output_tail"], c.tail);
    if (c.args.contains("cwd")) {
      EXPECT_EQ(done["cwd"], folder);
    }
  }
}

TEST_F(BgTasks, KeepsTheLast64KiBAndMarksACutCharacter) {
  // "a", 49,999 two-byte characters, "b": 100,000 bytes. The kept 65,536 start in the middle of
  // a character, whose lone second byte shows as U+FFFD.
  const json done =
      finished(start({{"command", "printf a; yes é | head -n 49999 | tr -d '\\n'; printf b"}}));
  // Worked: 100,000 bytes minus the 65,536 kept drops 34,464, which are the "a", 17,231 whole
  // characters and the first byte of the next one. The tail therefore opens on one lone second
  // byte, then 32,767 whole characters (65,534 bytes), then "b".
  std::string expected = "\xEF\xBF\xBD";
  for (int i = 0; i < 32'767; ++i) expected += "é";
  expected += "b";
  EXPECT_EQ(done["output_tail"], expected);
}

TEST_F(BgTasks, KillStopsTheWholeTask) {
  // The shell's children hold the pipes; the kill reaches them too, so the task ends.
  const std::string id = start({{"command", "sleep 60 & sleep 60 & echo up; wait"}});
  // Waits for "up" so that the shell has started both sleeps before the kill is sent.
  ASSERT_TRUE(eventually([&] { return status(id)["output_tail"] == "up\n"; }));
  EXPECT_EQ(kill(id), (json{{"cancelled", true}, {"ok", true}}));
  const json done = finished(id);
  EXPECT_EQ(done["cancelled"], true);
  // A cancelled task reports a null exit_code.
  EXPECT_EQ(done["exit_code"], nullptr);
  EXPECT_TRUE(done["finished_at"].is_number());
  EXPECT_EQ(kill(id), (json{{"cancelled", false}, {"ok", true}, {"reason", "already finished"}}));
}

TEST_F(BgTasks, KillAfterTheShellExitedEndsWhatItLeftRunning) {
  // The shell is gone (reaped by the task) while its background sleep keeps the streams open:
  // the task runs on until the kill ends the sleep, and keeps the shell's own outcome.
  const std::string id = start({{"command", "sleep 60 & echo $$"}});
  json seen;
  ASSERT_TRUE(eventually([&] {
    seen = status(id);
    return !seen["output_tail"].get<std::string>().empty();
  }));
  const int shell = std::stoi(seen["output_tail"].get<std::string>());
  // Waits until the shell has been reaped, leaving only the background sleep holding the output
  // streams.
  ASSERT_TRUE(eventually([&] { return !child_pids().contains(shell); }));
  // The task still counts as running while the streams stay open.
  EXPECT_EQ(status(id)["running"], true);
  EXPECT_EQ(kill(id), (json{{"cancelled", true}, {"ok", true}}));
  const json done = finished(id);
  // The kill reply says cancelled, yet the final status keeps the shell's clean exit: cancelled
  // false, exit_code 0.
  EXPECT_EQ(done["cancelled"], false);
  EXPECT_EQ(done["exit_code"], 0);
}

TEST_F(BgTasks, RefusalsRegisterNothing) {
  // A regular file, used below as a cwd that must be refused in the same way as a missing folder.
  std::ofstream(dir_.path() / "file") << "x";
  const std::string missing = (dir_.path() / "missing").string();
  struct Case {
    json args;
    CommandError error;
  };
  // Argument and cwd problems are 400; only a failed shell spawn is 500.
  const std::vector<Case> cases = {
      {nullptr, {400, "invalid type: null, expected struct StartArgs"}},
      {{{"command", "  "}}, {400, "command is empty"}},
      {{{"command", "true"}, {"cwd", missing}}, {400, "cwd does not exist: " + missing}},
      {{{"command", "true"}, {"cwd", (dir_.path() / "file").string()}},
       {400, "cwd does not exist: " + (dir_.path() / "file").string()}},
      {{{"command", "true"}, {"shell", "no-such-shell-here"}},
       {500, "spawn no-such-shell-here: No such file or directory (os error 2)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto result = shell_task_start(c.args);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  // None of the refused starts may leave an entry behind.
  EXPECT_EQ(registry_size(), 0u);

  using IdCommand = CommandResult (*)(const json&);
  // Status and kill share the same id handling: unknown and empty ids are 404, and a missing field
  // is 400.
  for (IdCommand command : {IdCommand{&shell_task_status}, IdCommand{&shell_task_kill}}) {
    EXPECT_EQ(command(json{{"id", "nope"}}).error(), (CommandError{404, "task not found: nope"}));
    EXPECT_EQ(command(json{{"id", ""}}).error(), (CommandError{404, "task not found: "}));
    EXPECT_EQ(command(json::object()).error(), (CommandError{400, "missing field `id`"}));
  }
}

TEST_F(BgTasks, RetentionDropsTheOldestFinishedTaskOnly) {
  std::vector<std::string> finished_ids;
  // Fills the registry to its retention limit with quick tasks, and all of them are waited on to
  // finish below.
  for (std::size_t i = 0; i < bg_task_retention; ++i)
    finished_ids.push_back(start({{"command", "true"}, {"shell", "sh"}}));
  ASSERT_TRUE(eventually([] { return none_running(); }));
  // One start past the limit evicts exactly one task, the oldest finished one, so the size stays
  // at the limit.
  const std::string newest = start({{"command", "true"}, {"shell", "sh"}});
  auto now = ids();
  EXPECT_EQ(now.size(), bg_task_retention);
  EXPECT_EQ(now.front(), finished_ids[1]);
  EXPECT_EQ(now.back(), newest);
  EXPECT_FALSE(find_bg_task(finished_ids[0]));

  clear_registry();
  // While every retained task is still running nothing is evicted, so the registry grows to one
  // past the limit.
  for (std::size_t i = 0; i < bg_task_retention; ++i)
    start({{"command", "sleep 30"}, {"shell", "sh"}});
  start({{"command", "sleep 30"}, {"shell", "sh"}});
  EXPECT_EQ(registry_size(), bg_task_retention + 1);
  // TearDown kills them all and checks that they end.
}

// Builds a finished task as the registry holds it, for ordering checks.
std::shared_ptr<SharedBgTask> finished_task(std::string id, std::uint64_t started_at) {
  // finished_at equals started_at and running is false, so the task counts as finished when
  // listed.
  auto shared = std::make_shared<SharedBgTask>();
  shared->task.id = std::move(id);
  shared->task.command = "true";
  shared->task.started_at = started_at;
  shared->task.finished_at = started_at;
  shared->task.exit_code = 0;
  shared->task.running = false;
  return shared;
}

TEST_F(BgTasks, ListsNewestFirstAndKeepsStartOrderWithinASecond) {
  bg_task_registry().with_locked([](BgTaskList& tasks) {
    // Inserted out of time order: started_at values 100, 300, 200, 300.
    for (auto [id, at] : std::vector<std::pair<std::string, std::uint64_t>>{
             {"old", 100}, {"same-1", 300}, {"middle", 200}, {"same-2", 300}})
      tasks.push_back(finished_task(id, at));
  });
  // The live task starts now, later than any of the made-up times, so it is listed first.
  const std::string live = start({{"command", "echo hi; sleep 30"}});

  auto listed_ids = [] {
    std::vector<std::string> order;
    const json listed = *shell_task_list(nullptr);
    for (const auto& task : listed["tasks"]) order.push_back(task["id"]);
    return order;
  };
  // Sorted by started_at, newest first; same-1 and same-2 share 300 and keep their insertion
  // order.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{live, "same-1", "same-2", "middle", "old"}));

  // The list shows tails as last derived: empty until a status request derives one.
  const auto shared = find_bg_task(live);
  ASSERT_TRUE(shared);
  // Waits until raw output has arrived, so an empty tail in the list shows that the tail was not
  // derived, not that nothing was written.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(shared->mutex);
    return !shared->task.output_bytes.empty();
  }));
  EXPECT_EQ((*shell_task_list(nullptr))["tasks"][0]["output_tail"], "");
  EXPECT_EQ(status(live)["output_tail"], "hi\n");
  // The argument is ignored; after the status call, the list entry equals the status reply.
  const json listed = *shell_task_list(json{{"ignored", 1}});
  EXPECT_EQ(listed["tasks"][0], status(live));
  EXPECT_EQ(listed["tasks"][0]["running"], true);
}

TEST(BgOutputTail, KeepsTheLatestBytes) {
  struct Case {
    std::size_t held;
    std::size_t piece;
    std::size_t kept;
  };
  // Worked: holding 65,530 bytes and adding 7 makes 65,537, so one old byte is dropped and 65,529
  // old bytes stay before the 7 new ones.
  for (const auto& c : std::vector<Case>{{0, 10, 10},
                                         {65'530, 6, 65'536},
                                         {65'530, 7, 65'536},
                                         {0, 100'000, 65'536},
                                         {65'536, 4'096, 65'536}}) {
    OutputTail tail;
    tail.append(std::string(c.held, 'o'));
    tail.append(std::string(c.piece, 'n'));
    const std::string bytes = tail.bytes();
    EXPECT_EQ(tail.size(), c.kept);
    EXPECT_EQ(bytes.size(), c.kept);
    // The newest bytes are the whole new piece unless that piece alone exceeds the limit.
    const std::size_t newest = std::min(c.piece, c.kept);
    EXPECT_EQ(bytes.substr(c.kept - newest), std::string(newest, 'n'));
    EXPECT_EQ(bytes.substr(0, c.kept - newest), std::string(c.kept - newest, 'o'));
  }
}

// `length` bytes of an endless stream of characters of one to four bytes, from `offset` on.
std::string stream_bytes(std::size_t offset, std::size_t length) {
  static constexpr std::string_view pattern = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // aé€😀
  std::string out;
  out.reserve(length);
  // The pattern is 10 bytes long, so stream offset n holds pattern[n % 10] and consecutive calls
  // continue one unbroken stream.
  for (std::size_t i = 0; i < length; ++i) out += pattern[(offset + i) % pattern.size()];
  return out;
}

// Sizes of a pseudo-random sequence of pieces (a fixed linear congruential generator), from 1 to
// `most` bytes each.
std::vector<std::size_t> scattered_sizes(std::size_t count, std::size_t most) {
  std::vector<std::size_t> sizes;
  // A fixed seed gives the same sizes on every run.
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < count; ++i) {
    state = state * 1'103'515'245u + 12'345u;
    // The low 8 bits are shifted out before the modulo, and each size falls between 1 and most.
    sizes.push_back(1 + (state >> 8) % most);
  }
  return sizes;
}

TEST(BgOutputTail, PiecesOfAnySizeLeaveTheLast64KiBOfTheWholeOutput) {
  struct Case {
    std::string name;
    std::vector<std::size_t> pieces;
  };
  const std::vector<Case> cases = {
      {"one small piece", {10}},
      {"up to one byte short of the limit", {65'534, 1}},
      {"exactly the limit in two pieces", {65'535, 1}},
      {"one byte past the limit", {65'535, 2}},
      {"one piece of the limit", {65'536}},
      {"one piece past the limit", {65'537}},
      {"pipe-sized pieces, the 17th wraps", std::vector<std::size_t>(17, 4'096)},
      {"pieces that do not divide the limit, many wraps", std::vector<std::size_t>(300, 1'000)},
      {"a piece that runs over the ring's end", {60'000, 60'000, 60'000}},
      {"a large piece after a partial ring", {65'536, 70'000, 5, 3}},
      {"full, then one byte, then all but one", {65'536, 65'536, 1, 65'535}},
      {"single bytes past the limit", std::vector<std::size_t>(65'600, 1)},
      {"scattered sizes up to 70,000", scattered_sizes(400, 70'000)},
      {"scattered sizes up to 5,000", scattered_sizes(400, 5'000)},
  };
  int cut_inside_a_character = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputTail tail;
    std::size_t total = 0;
    for (const std::size_t size : c.pieces) {
      tail.append(stream_bytes(total, size));
      total += size;
    }
    const std::size_t kept = std::min(total, bg_output_limit);
    // The expected tail is the last kept bytes of the whole stream; for example, 65,537 bytes in
    // total gives the stream from offset 1 onward.
    const std::string expected = stream_bytes(total - kept, kept);
    EXPECT_EQ(tail.size(), kept);
    EXPECT_EQ(tail.bytes(), expected);
    // The lossy text forms must also agree, including how a cut leading character is marked.
    EXPECT_EQ(support::text::lossy_utf8(tail.bytes()), support::text::lossy_utf8(expected));
    // A first byte of the form 10xxxxxx is a continuation byte, so the tail begins in the middle
    // of a character.
    if ((static_cast<unsigned char>(expected.front()) & 0xC0) == 0x80) ++cut_inside_a_character;
  }
  // The fixture reaches the case the text form must mark: a tail that begins mid-character.
  EXPECT_GE(cut_inside_a_character, 3);
}

}  // namespace
}  // namespace nimo_bridge::commands
