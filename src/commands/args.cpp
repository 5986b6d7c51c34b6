#include "commands/args.h"

#include <fmt/format.h>

namespace nimo_bridge::commands {

std::expected<void, CommandError> refuse_nul(std::string_view field, std::string_view value) {
  if (value.find('\0') != std::string_view::npos)
    return std::unexpected(
        bad_request_json(fmt::format("{} must not contain NUL characters", field)));
  return {};
}

std::expected<void, CommandError> refuse_nul_optional(std::string_view field,
                                                      const std::optional<std::string>& value) {
  if (!value) return {};
  return refuse_nul(field, std::string_view(*value));
}

std::expected<void, CommandError> refuse_option_like(std::string_view field,
                                                     std::string_view value) {
  if (value.starts_with('-'))
    return std::unexpected(bad_request_json(fmt::format("{} must not begin with \"-\"", field)));
  return {};
}

}  // namespace nimo_bridge::commands
