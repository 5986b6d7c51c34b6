#pragma once
// Argument records of the commands and their 400 replies.
//
// A command's arguments are a record of support/record.h, decoded with the default options
// (an object or an array of the values; keys that name no field ignored). The decoder's
// message is the whole 400 reply of the command, so it is part of the bridge's interface.

#include <concepts>  // IWYU pragma: keep (std::same_as; iwyu 0.18 does not see concepts)
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/error.h"
#include "support/record.h"

namespace nimo_bridge::commands {

using support::record::decode;
using support::record::expected_text;
using support::record::field;
using support::record::Kind;
using support::record::record;

/// decode<T>, its failure already the 400 reply with the message unchanged.
template <class T>
[[nodiscard]] std::expected<T, CommandError> decode_or_400(const nlohmann::json& args) {
  auto decoded = decode<T>(args);
  if (!decoded) return std::unexpected(bad_request_json(std::move(decoded.error())));
  return std::move(*decoded);
}

/// Refuses (400 "{field} must not contain NUL characters") a text that is about to become a
/// path, a program argument, an environment value or a working folder: the system would read
/// it only up to the NUL, so the command would act on a different value than it was sent.
[[nodiscard]] std::expected<void, CommandError> refuse_nul(std::string_view field,
                                                           std::string_view value);
[[nodiscard]] std::expected<void, CommandError> refuse_nul_optional(
    std::string_view field, const std::optional<std::string>& value);

/// The same for an optional field: an absent value passes. (A template, so that plain texts of
/// every kind pick the overload above without an ambiguous conversion.)
template <class T>
requires std::same_as<T, std::optional<std::string>>
[[nodiscard]] std::expected<void, CommandError> refuse_nul(std::string_view field, const T& value) {
  return refuse_nul_optional(field, value);
}

/// Refuses (400 "{field} must not begin with \"-\"") a text that another program will receive
/// where it also reads options: one that begins with "-" would be taken as an option of that
/// program ("--upload-pack=...", "--config ..."), not as the value it was sent as.
[[nodiscard]] std::expected<void, CommandError> refuse_option_like(std::string_view field,
                                                                   std::string_view value);

/// The same for an optional field: an absent value passes.
template <class T>
requires std::same_as<T, std::optional<std::string>>
[[nodiscard]] std::expected<void, CommandError> refuse_option_like(std::string_view field,
                                                                   const T& value) {
  if (!value) return {};
  return refuse_option_like(field, std::string_view(*value));
}

}  // namespace nimo_bridge::commands
