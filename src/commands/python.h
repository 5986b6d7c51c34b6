#pragma once
// The Python interpreter: finding one and recording it, installing one with Homebrew, and
// choosing the one that other commands run.
//
// The recorded interpreter is AppState::python_bin, written only through
// AppState::set_python_bin (memory and config.json together), so it survives restarts.

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "commands/error.h"
#include "state.h"
#include "support/result.h"
#include "support/sys/capture.h"

namespace nimo_bridge::commands {

/// {found, path, version} for "python3" (else "python") on PATH when its "--version" run exits 0,
/// recording it; else {found: false, path: null}, clearing whatever was recorded. `version` is
/// the trimmed standard output, or the trimmed standard error when the output is empty. Never
/// an error reply; a failed save of config.json does not change it.
[[nodiscard]] CommandResult python_check(const nlohmann::json& args, AppState& state);

/// {ok: true, status: "installing"}: starts the Homebrew install on a thread of its own unless
/// one is running (testing and starting is one step, so two requests start one installer).
/// It does not wait for anything; it takes the shared state because the installer outlives
/// the request.
[[nodiscard]] CommandResult install_python(const nlohmann::json& args,
                                           std::shared_ptr<AppState> state);

/// The install-status object of the `python_install` tracker.
[[nodiscard]] CommandResult install_python_status(const nlohmann::json& args, AppState& state);

/// How the installer waits for the new interpreter to appear on PATH after Homebrew ended.
struct PythonInstallOptions {
  int looks = 10;
  std::chrono::milliseconds pause{500};  // after every look that finds nothing, the last one too
};

/// install_python's work: starts the installer thread unless one runs, and gives the reply.
/// When the thread cannot be started the tracker ends in "error" at once, so it never stays
/// "installing" with nobody to finish it.
[[nodiscard]] CommandResult start_python_install(std::shared_ptr<AppState> state,
                                                 PythonInstallOptions options = {});

/// The installer thread's body: "brew install python@3.12" (output discarded, input inherited),
/// then a wait for an interpreter on PATH, which is recorded. It reports only through the
/// tracker: "brew not available: {cause}", "brew exited with status Some({code})" or "... None",
/// "brew install succeeded but no python3 on PATH", or "Python ready at {path}".
void run_python_install(std::shared_ptr<AppState> state, PythonInstallOptions options = {});

/// The interpreter other commands run: the recorded one as it is (whether or not the file still
/// exists), else "python3" or "python" from PATH, else none. It records nothing.
[[nodiscard]] std::optional<std::string> resolve_python(const AppState& state);

/// Runs `interpreter --version` with standard input closed and both output streams captured,
/// and waits for it to end (no time limit). A path without "/" means the file in the current
/// folder, as find_in_path built it, never a second PATH search.
[[nodiscard]] support::Result<support::sys::CapturedOutput> query_python_version(
    const std::filesystem::path& interpreter);

}  // namespace nimo_bridge::commands
