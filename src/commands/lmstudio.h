#pragma once
// LM Studio: its local server (probed over HTTP on port 1234, started and stopped through the
// `lms` command-line tool), the models that server has loaded, loading and unloading models
// through the tool, and the manual-install instruction, since the bridge cannot install it.
//
// The tool runs to completion inside the request, without a time limit.

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "commands/error.h"
#include "state.h"

namespace nimo_bridge::commands {

/// The command-line tool: home/.lmstudio/bin/lms when that path exists (links followed), else
/// "lms" on PATH, else none.
[[nodiscard]] std::optional<std::filesystem::path> find_lms_cli();

/// {"running": bool, "port": 1234}: running when GET /v1/models answers 2xx within 800 ms.
/// Every failure of the probe is running = false; the body is not read.
[[nodiscard]] boost::asio::awaitable<CommandResult> lmstudio_server_status(
    nlohmann::json args, std::shared_ptr<AppState> state);

/// lmstudio_server_status against the server at `server_base` (scheme, host and port).
[[nodiscard]] boost::asio::awaitable<CommandResult> lmstudio_server_status_at(
    std::string server_base);

/// {ok: true, port: 1234} once "lms server start --cors --port 1234" exits 0 (output discarded).
/// 500 "lms CLI not found — install LM Studio first", "spawn lms: {}", or "lms server start
/// exited Some({code})" / "... None".
[[nodiscard]] CommandResult start_lmstudio_server(const nlohmann::json& args, AppState& state,
                                                  std::stop_token client_gone = {});

/// {ok: true} once "lms server stop" has ended, however it ended; 500 "lms CLI not found".
[[nodiscard]] CommandResult stop_lmstudio_server(const nlohmann::json& args, AppState& state);

/// {"loaded": [id, ...]}: the ids of the "data" entries of GET /api/v0/models whose "state" is
/// "loaded", in order, within 1.5 s. A failed request or a body that does not parse is 500
/// with the client's (or the parser's) text alone; an answer with a non-2xx status is
/// {"loaded": []}.
[[nodiscard]] boost::asio::awaitable<CommandResult> lmstudio_list_loaded(
    nlohmann::json args, std::shared_ptr<AppState> state);

/// lmstudio_list_loaded against the server at `server_base`.
[[nodiscard]] boost::asio::awaitable<CommandResult> lmstudio_list_loaded_at(
    std::string server_base);

/// {ok: true, model} once "lms load {model}" exits 0 (standard input closed). 500 "lms CLI not
/// found — install LM Studio first", "spawn lms load: {}", or "lms load failed: {}" with the
/// tool's standard error, trimmed.
[[nodiscard]] CommandResult lmstudio_load_model(const nlohmann::json& args, AppState& state,
                                                std::stop_token client_gone = {});

/// The same with "unload"; the missing tool is 500 "lms CLI not found".
[[nodiscard]] CommandResult lmstudio_unload_model(const nlohmann::json& args, AppState& state,
                                                  std::stop_token client_gone = {});

/// The manual-install instruction, naming the download page.
[[nodiscard]] std::string lmstudio_install_instruction();

/// {ok: true, status: "installing", pointer: the instruction}, starting the installer thread,
/// or {ok: true, status: "installing"} while one runs (testing and starting is one step).
/// It takes the shared state because the installer outlives the request.
[[nodiscard]] CommandResult install_lmstudio(const nlohmann::json& args,
                                             std::shared_ptr<AppState> state);

/// install_lmstudio's work.
[[nodiscard]] CommandResult start_lmstudio_install(std::shared_ptr<AppState> state);

/// The installer thread's body: the instruction as a log line, then the failure with the
/// instruction as its message, so every install ends in "error" at once and the web app shows
/// the instruction to the user.
void run_lmstudio_install(std::string instruction, std::shared_ptr<AppState> state);

/// The install-status object of the `lmstudio_install` tracker.
[[nodiscard]] CommandResult install_lmstudio_status(const nlohmann::json& args, AppState& state);

}  // namespace nimo_bridge::commands
