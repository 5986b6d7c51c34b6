#pragma once
// The bridge's own text-to-image server: its files, its private virtual environment, its
// installer (on a thread of its own, reporting through `mlx_diffusion_install`), starting it as
// a detached child on 127.0.0.1 (settings::MLX_SERVER_PORT), and forwarding image requests to it.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "commands/error.h"
#include "state.h"
#include "support/sys/spawn.h"

namespace nimo_bridge::commands {

/// data_dir() + "mlx": everything of this family lives there.
[[nodiscard]] std::filesystem::path mlx_dir();
/// mlx_dir() + "venv/bin/python"; its presence means "installed".
[[nodiscard]] std::filesystem::path mlx_venv_python();
/// Sets HF_HOME (the model cache) for the child.
void set_hf_home(support::sys::Command& command, const std::filesystem::path& path);
/// At most 800 bytes kept whole; a longer text becomes its first bytes up to the last character
/// boundary at or before byte 800, then "…".
[[nodiscard]] std::string clip_text(std::string_view text);

/// The server program the installer writes on every run (beside its requirements.txt).
[[nodiscard]] std::string_view mlx_server_py();

/// {"installed", "port" (settings::MLX_SERVER_PORT), "running" (a 200 ms connect probe), "venv"}.
[[nodiscard]] CommandResult mlx_status(const nlohmann::json& args, AppState& state);

/// 400 "MLX-Stable-Diffusion is macOS-only in v1" on every system but macOS; there it starts the
/// installer thread unless one runs and answers {"ok": true, "status": "installing"}.
[[nodiscard]] CommandResult install_mlx_diffusion(const nlohmann::json& args,
                                                  std::shared_ptr<AppState> state);

/// Starts the installer thread unless one runs; answers {"ok": true, "status": "installing"}
/// either way. Built on every system so that it can be tested; only macOS calls it.
[[nodiscard]] CommandResult start_mlx_diffusion_install(std::shared_ptr<AppState> state);

/// The installer thread's body; it reports only through `mlx_diffusion_install`.
void run_mlx_diffusion_install(std::shared_ptr<AppState> state);

/// The install-status object of `mlx_diffusion_install`.
[[nodiscard]] CommandResult install_mlx_diffusion_status(const nlohmann::json& args,
                                                         AppState& state);

/// Starts "{venv python} {mlx_dir}/server.py" with its output appended to server.log and lets
/// it go: nothing holds, waits for or stops it. {"log", "ok": true, "port"}.
[[nodiscard]] CommandResult mlx_start(const nlohmann::json& args, AppState& state);

/// POSTs the image request to the server and passes its JSON answer through (120 s limit).
[[nodiscard]] boost::asio::awaitable<CommandResult> mlx_generate(nlohmann::json args,
                                                                 std::shared_ptr<AppState> state);

/// mlx_generate against the server at `server_base` (scheme, host and port).
[[nodiscard]] boost::asio::awaitable<CommandResult> mlx_generate_at(nlohmann::json args,
                                                                    std::string server_base);

}  // namespace nimo_bridge::commands
