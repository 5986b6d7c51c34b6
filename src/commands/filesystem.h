#pragma once
// The workspace file commands: read, write, list, search and inspect files for the web app.
//
// Relative paths resolve against the caller's absolute working folder, else against the chat's
// own folder under "agent-workspace" in the home folder. Resolution does not confine anything:
// "..", absolute paths and links reach every file the user's account can reach, which is what
// these commands are for. Each command runs to completion on the calling thread and keeps no
// state between calls.

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "commands/error.h"
#include "state.h"

namespace nimo_bridge::commands {

/// The chat's folder name: its first 64 characters, each one that is not an ASCII letter, digit,
/// "-", "." or "_" replaced by "_"; "default" without a chat id or when nothing is left.
[[nodiscard]] std::string chat_folder_name(const std::optional<std::string>& chat_id);

/// Where a command's path points. A Windows drive prefix that follows other text ("/C:/x") is
/// cut to start at the drive letter; a path starting with "/" is used as it is; anything else is
/// joined to `working_directory` when that is absolute, else to the chat's workspace folder.
/// Nothing is normalised and nothing on disk is looked at or created.
[[nodiscard]] std::filesystem::path resolve_user_path(
    std::string_view path, const std::optional<std::string>& chat_id,
    const std::optional<std::string>& working_directory);

/// {isDir, modified, name, path, size} for one path, links followed. Never fails: what cannot be
/// read is reported as false or 0.
[[nodiscard]] nlohmann::json dir_entry_json(const std::filesystem::path& path);

/// {content, encoding, path}: the file as text ("utf8") when it is valid UTF-8, else as Base64.
[[nodiscard]] CommandResult fs_read(const nlohmann::json& args);

/// {ok, path}: writes the file's whole content, creating the folders above it.
[[nodiscard]] CommandResult fs_write(const nlohmann::json& args);

/// {count, entries, path}: a folder's entries, its tree 5 levels deep, or the matches of a glob
/// pattern; at most 500.
[[nodiscard]] CommandResult fs_list(const nlohmann::json& args);

/// How long one fs_search may take. An honest search of a large tree takes seconds; past this
/// it ends with 400 "search took too long: stopped after 30 s".
inline constexpr std::chrono::seconds search_time_limit{30};

/// fs_search's reply as the JSON text that is sent, {count, results} compactly serialized: the
/// files under a folder (8 levels deep) whose lines match a regular expression, with their first
/// 10 matching lines each. Stops when `cancel` is signalled (its client has gone), with an error
/// that nobody reads. The time limit counts from `arrived` (by default, from the call).
[[nodiscard]] std::expected<std::string, CommandError> fs_search_text(
    const nlohmann::json& args, std::stop_token cancel = {},
    std::optional<std::chrono::steady_clock::time_point> arrived = std::nullopt);

/// fs_search for the command table: the reply text of fs_search_text, which the route sends as
/// it stands. Tens of MB of results are then neither built as a value nor serialized again.
[[nodiscard]] PrewrittenResult fs_search_prewritten(const nlohmann::json& args, AppState& state,
                                                    std::stop_token cancel,
                                                    std::chrono::steady_clock::time_point arrived);

/// {created, isDir, isFile, modified, path, readonly, size} of one path, links followed.
[[nodiscard]] CommandResult fs_info(const nlohmann::json& args);

}  // namespace nimo_bridge::commands
