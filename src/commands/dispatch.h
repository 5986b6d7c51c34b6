#pragma once
// The command table and the dispatcher behind POST /cmd/:name.

#include <memory>
#include <stop_token>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "commands/error.h"
#include "state.h"
#include "support/http/message.h"

namespace nimo_bridge::commands {

/// A command that runs to completion; the dispatcher runs it on the blocking pool.
using SyncCommand = CommandResult (*)(const nlohmann::json& args, AppState& state);
/// A command that suspends while it waits (a child, a dialog, the network).
using AsyncCommand = boost::asio::awaitable<CommandResult> (*)(nlohmann::json args,
                                                               std::shared_ptr<AppState> state);

/// The same for commands whose work is worth stopping when nobody waits for the answer (long
/// walks): `client_gone` is signalled when the client that asked has disconnected.
using StoppableSyncCommand = CommandResult (*)(const nlohmann::json& args, AppState& state,
                                               std::stop_token client_gone);
using StoppableAsyncCommand = boost::asio::awaitable<CommandResult> (*)(
    nlohmann::json args, std::shared_ptr<AppState> state, std::stop_token client_gone);
/// A stoppable command that runs to completion and writes its reply's JSON text itself.
using StoppablePrewrittenCommand = PrewrittenResult (*)(const nlohmann::json& args, AppState& state,
                                                        std::stop_token client_gone);

struct CommandRow {
  std::string_view name;
  std::variant<SyncCommand, AsyncCommand, StoppableSyncCommand, StoppableAsyncCommand,
               StoppablePrewrittenCommand>
      run;
};

/// A command's reply: a value, or its text already written (see PrewrittenJson).
using CommandReply = std::variant<nlohmann::json, PrewrittenJson>;
using DispatchResult = std::expected<CommandReply, CommandError>;

/// Runs the command `name` (compared byte for byte, first match wins) with `args`. Commands
/// that can stop early are told when `client` has gone: only they set its connection watching.
/// Called on the executor of the request's connection.
[[nodiscard]] boost::asio::awaitable<DispatchResult> dispatch_command(
    std::string name, nlohmann::json args, std::shared_ptr<AppState> state,
    support::http::ClientPresence* client = nullptr);

}  // namespace nimo_bridge::commands
