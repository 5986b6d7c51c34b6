#pragma once
// The ComfyUI server: where its folder lies, the host and port it serves on (all three kept in
// the settings), starting it as a child that leads a process group of its own, stopping it
// together with that group, and whether it answers.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "commands/error.h"
#include "state.h"

namespace nimo_bridge::commands {

/// The interpreter of a virtual environment: folder + "bin" + "python".
[[nodiscard]] std::filesystem::path venv_python(const std::filesystem::path& venv);

/// The interpreter the ComfyUI commands run for `comfy_dir`: its "venv" interpreter when that
/// exists, else the base interpreter (the recorded one, else python3/python on PATH). Without a
/// base interpreter there is none, even when the virtual environment exists.
[[nodiscard]] std::optional<std::string> comfyui_python(const AppState& state,
                                                        const std::filesystem::path& comfy_dir);

/// {"running", "host", "port", "path"}: running when GET /system_stats answers 2xx within 3 s.
[[nodiscard]] boost::asio::awaitable<CommandResult> comfyui_status(nlohmann::json args,
                                                                   std::shared_ptr<AppState> state);

/// The first ComfyUI folder of a depth-first walk (down to depth 4, links not followed) of
/// `roots` in order: the parent of an entry "main.py" that also holds a folder "comfy" or a
/// file "nodes.py". Roots that are not folders are skipped.
[[nodiscard]] std::optional<std::filesystem::path> scan_for_comfyui(
    const std::vector<std::filesystem::path>& roots);

/// The configured folder when it holds "main.py" ({"path", "source": "config"}), else the scan
/// of the home folder, Desktop, Documents and Downloads, storing what it finds
/// ({"path", "source": "scan"}), else {"path": null}.
[[nodiscard]] CommandResult find_comfyui(const nlohmann::json& args, AppState& state);

/// Stores a folder holding "main.py" as the ComfyUI folder. 400 "no main.py at {}".
[[nodiscard]] CommandResult set_comfyui_path(const nlohmann::json& args, AppState& state);

/// Stores the trimmed host; 400 "host must be a plain hostname or IP" for an empty one or one
/// holding "/", a space or ":".
[[nodiscard]] CommandResult set_comfyui_host(const nlohmann::json& args, AppState& state);

/// Stores the port; 400 "port must be > 0" for 0.
[[nodiscard]] CommandResult set_comfyui_port(const nlohmann::json& args, AppState& state);

/// Starts "{python} main.py --listen {host} --port {port}" in the ComfyUI folder, leading its
/// own process group, its output discarded so it can never stall on a full pipe.
/// {"ok": true, "pid"} or {"ok": true, "already_running": true} while the slot holds a child;
/// the slot is tested and filled under one hold of its lock.
[[nodiscard]] CommandResult start_comfyui(const nlohmann::json& args, AppState& state);

/// Empties the slot and stops its child with its whole group under the slot's lock.
/// {"ok": true, "was_running": bool}.
[[nodiscard]] CommandResult stop_comfyui(const nlohmann::json& args, AppState& state);

}  // namespace nimo_bridge::commands
