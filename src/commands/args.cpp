#include "commands/args.h"

#include <fmt/format.h>

#include <limits>

#include "support/json.h"

namespace nimo_bridge::commands {

using nlohmann::json;

std::string_view expected_text(Kind kind) {
  switch (kind) {
    case Kind::string:
      return "a string";
    case Kind::boolean:
      return "a boolean";
    case Kind::u16:
      return "u16";
    case Kind::u32:
      return "u32";
    case Kind::u64:
      return "u64";
    case Kind::usize:
      return "usize";
    case Kind::i64:
      return "i64";
    case Kind::f32:
      return "f32";
    case Kind::bytes:
      return "a sequence";
    case Kind::text_map:
      return "a map";
  }
  return "a value";
}

namespace args_detail {

namespace {

std::unexpected<std::string> type_error(const json& found, std::string_view expected) {
  return std::unexpected(invalid_type(found, expected));
}

std::unexpected<std::string> value_error(const json& found, std::string_view expected) {
  return std::unexpected(fmt::format("invalid value: {}, expected {}",
                                     support::json::describe_found(found), expected));
}

// An integer of the field's range. Whole numbers out of range are "invalid value"; numbers
// written with a fraction or an exponent, and every other kind of value, are "invalid type".
template <class Int>
std::expected<void, std::string> read_integer(const json& value, std::string_view expected,
                                              Int& out) {
  constexpr auto min = std::numeric_limits<Int>::min();
  constexpr auto max = std::numeric_limits<Int>::max();
  if (value.is_number_unsigned()) {
    std::uint64_t n = value.get<std::uint64_t>();
    if (n > std::uint64_t(max)) return value_error(value, expected);
    out = Int(n);
    return {};
  }
  if (value.is_number_integer()) {
    std::int64_t n = value.get<std::int64_t>();
    if (n < std::int64_t(min) || (n > 0 && std::uint64_t(n) > std::uint64_t(max)))
      return value_error(value, expected);
    out = Int(n);
    return {};
  }
  return type_error(value, expected);
}

}  // namespace

std::expected<void, std::string> read_value(const json& value, Kind kind, std::string& out) {
  if (!value.is_string()) return type_error(value, expected_text(kind));
  out = value.get_ref<const std::string&>();
  return {};
}

std::expected<void, std::string> read_value(const json& value, Kind kind, bool& out) {
  if (!value.is_boolean()) return type_error(value, expected_text(kind));
  out = value.get<bool>();
  return {};
}

std::expected<void, std::string> read_value(const json& value, Kind kind, std::uint16_t& out) {
  return read_integer(value, expected_text(kind), out);
}

std::expected<void, std::string> read_value(const json& value, Kind kind, std::uint32_t& out) {
  return read_integer(value, expected_text(kind), out);
}

std::expected<void, std::string> read_value(const json& value, Kind kind, std::uint64_t& out) {
  return read_integer(value, expected_text(kind), out);
}

std::expected<void, std::string> read_value(const json& value, Kind kind, std::int64_t& out) {
  return read_integer(value, expected_text(kind), out);
}

std::expected<void, std::string> read_value(const json& value, Kind kind, float& out) {
  if (value.is_number_unsigned())
    out = float(value.get<std::uint64_t>());
  else if (value.is_number_integer())
    out = float(value.get<std::int64_t>());
  else if (value.is_number_float())
    out = float(value.get<double>());
  else
    return type_error(value, expected_text(kind));
  return {};
}

std::expected<void, std::string> read_value(const json& value, Kind kind,
                                            std::vector<std::uint8_t>& out) {
  if (!value.is_array()) return type_error(value, expected_text(kind));
  out.clear();
  out.reserve(value.size());
  for (const json& element : value) {
    std::uint8_t byte = 0;
    if (auto read = read_integer(element, "u8", byte); !read) return read;
    out.push_back(byte);
  }
  return {};
}

std::expected<void, std::string> read_value(const json& value, Kind kind,
                                            std::map<std::string, std::string>& out) {
  if (!value.is_object()) return type_error(value, expected_text(kind));
  out.clear();
  for (const auto& [key, member] : value.items()) {
    if (!member.is_string()) return type_error(member, expected_text(Kind::string));
    out.emplace(key, member.get<std::string>());
  }
  return {};
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string invalid_length(std::size_t given, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", given, expected);
}

std::string invalid_type(const json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", support::json::describe_found(found),
                     expected);
}

std::string struct_name(std::string_view name) { return fmt::format("struct {}", name); }

std::string struct_with_elements(std::string_view name, std::size_t count) {
  return fmt::format("struct {} with {} element{}", name, count, count == 1 ? "" : "s");
}

}  // namespace args_detail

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
