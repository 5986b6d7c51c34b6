#pragma once
// The failure value of a command and the result types that commands return.

#include <exception>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace nimo_bridge::commands {

/// A command's failure: the HTTP status of the reply and the message of its {"error": ...} body.
struct CommandError {
  int status = 500;
  std::string message;

  /// The reply body: an object whose one key `error` holds the message.
  [[nodiscard]] nlohmann::json body() const;

  friend bool operator==(const CommandError&, const CommandError&) = default;
};

/// What every command returns: the reply value (sent with status 200) or its failure.
using CommandResult = std::expected<nlohmann::json, CommandError>;

/// A reply already written as JSON text, sent with status 200 as it stands: never parsed, never
/// serialized again. For replies too large to build as a value first (tens of MB of results).
struct PrewrittenJson {
  std::string text;
};

/// What a command that writes its own reply text returns.
using PrewrittenResult = std::expected<PrewrittenJson, CommandError>;

/// 400: the request is wrong in a way the caller can fix. The message is taken unchanged.
[[nodiscard]] CommandError bad_request_json(std::string message);
/// 404: a named thing does not exist.
[[nodiscard]] CommandError not_found_json(std::string message);
/// 500: the work failed (an I/O error, a child process that failed).
[[nodiscard]] CommandError internal_error_json(std::string message);
/// 501 for a command name that no handler answers, with the name as it was received.
[[nodiscard]] CommandError not_implemented_json(std::string_view name);
/// 500 for the command `name` when its work could not get the memory it asked for
/// (std::bad_alloc, or std::length_error for a size past what a container can hold).
[[nodiscard]] CommandError out_of_memory_json(std::string_view name, const std::exception& error);

}  // namespace nimo_bridge::commands
