/*
 * Finds, records, installs and resolves the Python interpreter, with AppState as the shared state:
 * its python_bin value and its python_install tracker. python_check looks on PATH and runs the
 * interpreter's "--version" to decide whether to record it or clear the record. install_python
 * goes through start_python_install, which hands run_python_install to start_installer as the job.
 * That job runs Homebrew, then polls PATH until an interpreter shows up, and reports only through
 * the tracker. resolve_python reads the record first and searches PATH only when nothing is
 * recorded.
 */
#include "commands/python.h"

#include <thread>

#include "commands/process.h"
#include "install_state.h"
#include "platform/program_lookup.h"
#include "support/fs.h"
#include "support/sys/spawn.h"
#include "support/text.h"
#include "support/unicode_case.h"

namespace nimo_bridge::commands {

namespace {

using support::text::lossy_utf8;
using support::text::trim_unicode;

using support::fs::path_text;

}  // namespace

support::Result<support::sys::CapturedOutput> query_python_version(
    const std::filesystem::path& interpreter) {
  std::string program = support::sys::program_from_path(interpreter);
  return support::sys::capture_output(support::sys::Command{
      .program = std::move(program),
      .args = {"--version"},
      .std_in = support::sys::Stdio::null(),
  });
}

CommandResult python_check(const nlohmann::json&, AppState& state) {
  if (auto interpreter = platform::find_python_on_path()) {
    auto run = query_python_version(*interpreter);
    // A missing run, a failed spawn and a nonzero exit all fall through to the clearing branch
    // below, even though an interpreter was found on PATH.
    if (run && run->status.success()) {
      std::string version(trim_unicode(lossy_utf8(run->std_out)));
      // An interpreter that prints its version on standard error leaves standard output empty, so
      // the second read is the one that finds it.
      if (version.empty()) version = trim_unicode(lossy_utf8(run->std_err));
      std::string path = path_text(*interpreter);
      // The path is recorded before it is moved into the reply; swapping the two lines would
      // record an emptied string.
      state.set_python_bin(path);
      return nlohmann::json{
          {"found", true}, {"path", std::move(path)}, {"version", std::move(version)}};
    }
  }
  state.set_python_bin(std::nullopt);
  return nlohmann::json{{"found", false}, {"path", nullptr}};
}

CommandResult install_python(const nlohmann::json&, std::shared_ptr<AppState> state) {
  return start_python_install(std::move(state));
}

CommandResult start_python_install(std::shared_ptr<AppState> state, PythonInstallOptions options) {
  // One object serves as both the busy and the started reply, so a request that finds the
  // installer running reads the same as the one that started it.
  const nlohmann::json reply{{"ok", true}, {"status", "installing"}};
  return start_installer<CommandResult>(
      state->python_install, {
                                 .busy = reply,
                                 .first_lines = {"starting Python install"},
                                 .job = [state, options] { run_python_install(state, options); },
                                 .started = reply,
                             });
}

void run_python_install(std::shared_ptr<AppState> state, PythonInstallOptions options) {
  JobTracker tracker = state->python_install;
  tracker.push_line("invoking brew install python@3.12");
  auto brew = support::sys::run_to_end(support::sys::Command{
      .program = "brew",
      .args = {"install", "python@3.12"},
      .std_in = support::sys::Stdio::inherit(),
      .std_out = support::sys::Stdio::null(),
      .std_err = support::sys::Stdio::null(),
  });
  // Each outcome ends the job through tracker.fail or tracker.complete, whose void result is
  // returned directly.
  if (!brew) return tracker.fail(fmt::format("brew not available: {}", brew.error().message));
  if (!brew->success())
    return tracker.fail(fmt::format("brew exited with status {}", exit_code_text(*brew)));

  // With the defaults (10 looks, 500 ms apart) the wait takes at most about 5 s, because the pause
  // also follows the last miss; with looks at 0 it fails at once.
  for (int look = 0; look < options.looks; ++look) {
    if (auto interpreter = platform::find_python_on_path()) {
      std::string path = path_text(*interpreter);
      state->set_python_bin(path);
      return tracker.complete(fmt::format("Python ready at {}", path));
    }
    std::this_thread::sleep_for(options.pause);
  }
  tracker.fail("brew install succeeded but no python3 on PATH");
}

CommandResult install_python_status(const nlohmann::json&, AppState& state) {
  return install_status_json(state.python_install.snapshot());
}

std::optional<std::string> resolve_python(const AppState& state) {
  // A recorded interpreter is returned without any check that it still runs.
  if (auto recorded = state.python_bin()) return recorded;
  if (auto interpreter = platform::find_python_on_path()) return path_text(*interpreter);
  return std::nullopt;
}

}  // namespace nimo_bridge::commands
