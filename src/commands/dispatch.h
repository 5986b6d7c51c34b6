#pragma once
// The command table and the dispatcher behind POST /cmd/:name.

#include <chrono>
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
/// One that only reads what the bridge holds in memory: it runs on the connection's own thread,
/// since the hand-off to the blocking pool and back would cost more than it does.
struct InlineCommand {
  SyncCommand run;
};
/// One that runs to completion on the blocking pool and may leave work running after it answers
/// (an installer's thread, a generation's watcher), which shares the state.
using StartingCommand = CommandResult (*)(const nlohmann::json& args,
                                          std::shared_ptr<AppState> state);
/// A command that suspends while it waits (a child, a dialog, the network).
using AsyncCommand = boost::asio::awaitable<CommandResult> (*)(nlohmann::json args,
                                                               std::shared_ptr<AppState> state);

/// One that runs a child program to its end on the blocking pool, taking its turn in the lane of
/// such commands (support/walk_lane.h): `client_gone` stops the child when the client that asked
/// has disconnected (support::sys::capture_output).
using StoppableSyncCommand = CommandResult (*)(const nlohmann::json& args, AppState& state,
                                               std::stop_token client_gone);
/// The long walks: their work is worth stopping when nobody waits for the answer, and they take
/// the walk lane (support/walk_lane.h) in turn. `client_gone` is signalled when the client that
/// asked has disconnected.
using StoppableAsyncCommand = boost::asio::awaitable<CommandResult> (*)(
    nlohmann::json args, std::shared_ptr<AppState> state, std::stop_token client_gone);
/// One that runs to completion and writes its reply's JSON text itself; its time limit counts
/// from `arrived`, the moment its request reached the dispatcher.
using StoppablePrewrittenCommand =
    PrewrittenResult (*)(const nlohmann::json& args, AppState& state, std::stop_token client_gone,
                         std::chrono::steady_clock::time_point arrived);

struct CommandRow {
  std::string_view name;
  std::variant<SyncCommand, InlineCommand, StartingCommand, AsyncCommand, StoppableSyncCommand,
               StoppableAsyncCommand, StoppablePrewrittenCommand>
      run;
  // How long a walk waits for its turn in the lane before it runs anyway, to answer that its
  // time is up; unlimited for a walk without a time limit.
  std::chrono::steady_clock::duration turn_limit = std::chrono::steady_clock::duration::max();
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
