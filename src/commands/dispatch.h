#pragma once
// The command table and the dispatcher behind POST /cmd/:name.

#include <memory>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "commands/error.h"
#include "state.h"

namespace nimo_bridge::commands {

/// A command that runs to completion; the dispatcher runs it on the blocking pool.
using SyncCommand = CommandResult (*)(const nlohmann::json& args, AppState& state);
/// A command that suspends while it waits (a child, a dialog, the network).
using AsyncCommand = boost::asio::awaitable<CommandResult> (*)(nlohmann::json args,
                                                               std::shared_ptr<AppState> state);

struct CommandRow {
  std::string_view name;
  std::variant<SyncCommand, AsyncCommand> run;
};

/// Whether the command `name` answers with its reply already written as JSON text: its value is
/// then a JSON string that holds the text, to be sent as it stands.
[[nodiscard]] bool replies_prewritten(std::string_view name);

/// Runs the command `name` (compared byte for byte, first match wins) with `args`.
[[nodiscard]] boost::asio::awaitable<CommandResult> dispatch_command(
    std::string name, nlohmann::json args, std::shared_ptr<AppState> state);

}  // namespace nimo_bridge::commands
