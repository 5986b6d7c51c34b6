/*
 * Builds the CommandError values that commands return, each an HTTP status with a message, and
 * renders one as the JSON body {"error": message}.
 */
#include "commands/error.h"

#include <fmt/format.h>

#include <utility>

namespace nimo_bridge::commands {

nlohmann::json CommandError::body() const { return nlohmann::json{{"error", message}}; }

CommandError bad_request_json(std::string message) { return CommandError{400, std::move(message)}; }

CommandError not_found_json(std::string message) { return CommandError{404, std::move(message)}; }

CommandError internal_error_json(std::string message) {
  return CommandError{500, std::move(message)};
}

// A name of "foo" gives 501 with "command 'foo' not implemented on bridge".
CommandError not_implemented_json(std::string_view name) {
  return CommandError{501, fmt::format("command '{}' not implemented on bridge", name)};
}

// A 500 whose message leads with the command's name and carries the exception's text.
CommandError out_of_memory_json(std::string_view name, const std::exception& error) {
  return CommandError{500, fmt::format("{}: out of memory ({})", name, error.what())};
}

}  // namespace nimo_bridge::commands
