/*
 * Tests the Python commands against scripts placed on PATH by FakePrograms. python_check runs
 * python3, or python when python3 is absent, reports its trimmed version line, and records the
 * path both in AppState and in the saved config. resolve_python returns that record without
 * checking the file and otherwise looks on PATH. start_python_install runs brew in the background
 * under state_->python_install, whose status and log the tests poll through finished().
 */
#include "commands/python.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "commands/fake_programs.h"
#include "config.h"
#include "support/fs.h"

namespace nimo_bridge::commands {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace stdfs = std::filesystem;

class PythonCommands : public ::testing::Test {
 protected:
  FakePrograms programs_;
  std::shared_ptr<AppState> state_ = AppState::create({});

  // Waits for the installer to leave "installing" (or gives up after a minute).
  JobSnapshot finished() {
    // The one-minute limit keeps a hung install from stalling the run; the snapshot is returned
    // either way, so a timeout shows up as a failed status check.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (state_->python_install.is_running() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(5ms);
    return state_->python_install.snapshot();
  }
};

// The version is the first nonblank line, stdout before stderr, trimmed of Unicode whitespace and
// not just ASCII spaces. An interpreter that prints nothing still counts as found, with an empty
// version.
TEST_F(PythonCommands, CheckReportsAndRecordsTheInterpreter) {
  struct Case {
    const char* name;
    const char* script;
    json reply_without_path;
  };
  const Case cases[] = {
      {"python3", "echo 'Python 3.12.1'", json{{"found", true}, {"version", "Python 3.12.1"}}},
      {"python3", "echo '  Python 2.7.18 ' >&2",
       json{{"found", true}, {"version", "Python 2.7.18"}}},
      {"python3", "echo out; echo err >&2", json{{"found", true}, {"version", "out"}}},
      {"python3", "printf '\\343\\200\\200Python 3.12.1\\302\\240\\n'",
       json{{"found", true}, {"version", "Python 3.12.1"}}},
      {"python3", "printf '\\302\\240\\n'; echo ' Python 3.11.2' >&2",
       json{{"found", true}, {"version", "Python 3.11.2"}}},
      {"python3", "exit 0", json{{"found", true}, {"version", ""}}},
      {"python", "echo 'Python 3.9.0'", json{{"found", true}, {"version", "Python 3.9.0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    programs_.remove("python3");
    // Both names are removed in each round, so only the case's own program is on PATH.
    programs_.remove("python");
    const std::string path = programs_.add(c.name, c.script).string();
    json expected = c.reply_without_path;
    // The reply carries the path where the program was found, which is only known once the script
    // has been written.
    expected["path"] = path;
    EXPECT_EQ(python_check(nullptr, *state_), expected);
    EXPECT_EQ(state_->python_bin(), path);
    EXPECT_EQ(load_config().python_bin, path);
  }
}

TEST_F(PythonCommands, CheckPrefersPython3) {
  programs_.add("python", "echo 'Python 2'");
  const std::string python3 = programs_.add("python3", "echo 'Python 3'").string();
  const auto reply = python_check(nullptr, *state_);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["path"], python3);
  EXPECT_EQ((*reply)["version"], "Python 3");
}

// Three cases count as not found: no python3 at all, a nonzero exit even after a good version
// line, and death by a signal. In each, the earlier record is cleared in memory and written to the
// file as an explicit null.
TEST_F(PythonCommands, CheckThatFindsNothingUsableClearsTheRecord) {
  const json not_found{{"found", false}, {"path", nullptr}};
  for (const char* script : {"", "echo 'Python 3.12.1'; exit 1", "/bin/kill -9 $$"}) {
    SCOPED_TRACE(script);
    state_->set_python_bin("/earlier/python3");
    ASSERT_EQ(load_config().python_bin, "/earlier/python3");
    programs_.remove("python3");
    // An empty script means that no python3 is installed for this round.
    if (*script) programs_.add("python3", script);
    // The arguments are ignored.
    EXPECT_EQ(python_check(json{{"ignored", 1}}, *state_), not_found);
    EXPECT_EQ(state_->python_bin(), std::nullopt);
    EXPECT_EQ(load_config().python_bin, std::nullopt);
    EXPECT_NE(support::fs::read_file(config_path())->find("\"python_bin\": null"),
              std::string::npos);
  }
}

// Without a record the interpreter comes from PATH; with one, the record wins even when the file
// no longer exists.
TEST_F(PythonCommands, ResolvePrefersTheRecordedInterpreter) {
  EXPECT_EQ(resolve_python(*state_), std::nullopt);
  const std::string on_path = programs_.add("python", "exit 0").string();
  EXPECT_EQ(resolve_python(*state_), on_path);
  state_->set_python_bin("/no/longer/there/python3");
  EXPECT_EQ(resolve_python(*state_), "/no/longer/there/python3");
  EXPECT_EQ(state_->python_bin(), "/no/longer/there/python3");  // resolving records nothing
}

// Every failure, from a missing brew to a brew that succeeds but leaves no python3 on PATH, is
// reported only through the tracker. start_python_install still answers installing, and the log
// ends with the error prefixed by "ERROR: ".
TEST_F(PythonCommands, InstallFailuresEndInTheTracker) {
  struct Case {
    const char* brew;  // none: no brew on PATH
    const char* error;
  };
  const Case cases[] = {
      {nullptr, "brew not available: No such file or directory (os error 2)"},
      {"exit 3", "brew exited with status Some(3)"},
      {"/bin/kill -9 $$", "brew exited with status None"},
      {"exit 0", "brew install succeeded but no python3 on PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    programs_.remove("brew");
    if (c.brew) programs_.add("brew", c.brew);
    EXPECT_EQ(start_python_install(state_, {.looks = 3, .pause = 1ms}),
              (json{{"ok", true}, {"status", "installing"}}));
    const auto snapshot = finished();
    EXPECT_EQ(snapshot.status, "error");
    EXPECT_EQ(snapshot.error, c.error);
    // Exactly three lines: the runner's two messages and the error. Nothing that brew printed
    // appears.
    EXPECT_THAT(snapshot.logs, ::testing::ElementsAre("starting Python install",
                                                      "invoking brew install python@3.12",
                                                      std::string("ERROR: ") + c.error));
  }
}

TEST_F(PythonCommands, InstallRecordsTheInterpreterBrewPutOnPath) {
  // brew's output is not part of the log; its arguments are checked through a file.
  const stdfs::path args_file = programs_.home() / "brew-args";
  const stdfs::path python3 = programs_.bin() / "python3";
  // The brew script writes an executable python3 into the PATH folder, which the install must find
  // once brew has finished.
  programs_.add("brew", "echo noise; echo \"$@\" > '" + args_file.string() + "'\n" +
                            "printf '#!/bin/sh\\necho Python 3.12.4\\n' > '" + python3.string() +
                            "'\n" + "/bin/chmod +x '" + python3.string() + "'");
  EXPECT_EQ(install_python(nullptr, state_), (json{{"ok", true}, {"status", "installing"}}));

  const auto snapshot = finished();
  EXPECT_EQ(snapshot.status, "complete");
  EXPECT_EQ(snapshot.logs.back(), "Python ready at " + python3.string());
  EXPECT_EQ(support::fs::read_file(args_file).value(), "install python@3.12\n");
  EXPECT_EQ(state_->python_bin(), python3.string());
  EXPECT_EQ(load_config().python_bin, python3.string());
  // The status command reports the same snapshot in the shape produced by install_status_json.
  EXPECT_EQ(install_python_status(nullptr, *state_), install_status_json(snapshot));
}

TEST_F(PythonCommands, InstallWhileOneRunsStartsNothing) {
  const stdfs::path runs = programs_.home() / "runs";
  const stdfs::path release = programs_.home() / "release";
  // brew blocks until the release file exists, so the second start arrives while the first install
  // is still running.
  programs_.add("brew", "echo run >> '" + runs.string() + "'\n" + "while [ ! -e '" +
                            release.string() + "' ]; do /bin/sleep 0.02; done\nexit 1");
  const json installing{{"ok", true}, {"status", "installing"}};
  EXPECT_EQ(start_python_install(state_), installing);
  // The second start also answers installing but launches no second brew, as the single line in
  // runs confirms.
  EXPECT_EQ(start_python_install(state_), installing);
  std::ofstream(release) << "go";
  const auto snapshot = finished();
  EXPECT_EQ(snapshot.error, "brew exited with status Some(1)");
  EXPECT_EQ(std::count(snapshot.logs.begin(), snapshot.logs.end(), "starting Python install"), 1);
  EXPECT_EQ(support::fs::read_file(runs).value(), "run\n");

  // A finished install can be started again, with a fresh log.
  EXPECT_EQ(start_python_install(state_), installing);
  // The log starts afresh rather than appending to the previous one.
  EXPECT_EQ(finished().logs.front(), "starting Python install");
  EXPECT_EQ(support::fs::read_file(runs).value(), "run\nrun\n");
}

}  // namespace
}  // namespace nimo_bridge::commands
