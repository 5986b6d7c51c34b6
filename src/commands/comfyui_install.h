#pragma once
// Installing ComfyUI into the data folder (sources by git, a virtual environment when the
// system's Python refuses package installs, pip requirements and torch) on a thread of its
// own, and adding custom nodes to an installed ComfyUI inside the request.

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/error.h"
#include "state.h"

namespace nimo_bridge::commands {

/// data_dir() + "ComfyUI": where install_comfyui puts ComfyUI.
[[nodiscard]] std::filesystem::path comfyui_install_dir();

/// {"ok": true, "status": "installing"} while an install runs or once one was started,
/// {"ok": true, "status": "complete"} when the configured folder already holds main.py. The
/// tests and the start are one step for all install_comfyui requests. It takes the shared
/// state because the installer thread outlives the request.
[[nodiscard]] CommandResult install_comfyui(const nlohmann::json& args,
                                            std::shared_ptr<AppState> state);

/// install_comfyui's work.
[[nodiscard]] CommandResult start_comfyui_install(std::shared_ptr<AppState> state);

/// The installer thread's body; it reports only through the `comfyui_install` tracker.
void run_comfyui_install(std::shared_ptr<AppState> state);

/// The install-status object of the `comfyui_install` tracker.
[[nodiscard]] CommandResult install_comfyui_status(const nlohmann::json& args, AppState& state);

/// Clones a node repository into custom_nodes and installs its requirements, turning pip's
/// failures into advice. An address beginning with "-" is refused (400), since git would read
/// it as an option.
[[nodiscard]] CommandResult install_custom_node(const nlohmann::json& args, AppState& state,
                                                std::stop_token client_gone = {});

/// The folder a clone of `repo` gets: trailing "/" removed, the part after the last "/", then
/// every trailing ".git" removed. Empty (or "." / "..") when there is no usable name.
[[nodiscard]] std::string custom_node_folder_name(std::string_view repo);

/// `text` when it has at most 600 bytes, else "…" and its last 600 bytes, the cut moved
/// forward to the start of a character.
[[nodiscard]] std::string keep_output_tail(std::string_view text);

}  // namespace nimo_bridge::commands
