#pragma once
// Argument records and their one decoder.
//
// A record is a plain struct whose members carry the JSON keys' names; a member of type
// std::optional is an optional field (absent or JSON null both leave it empty), any other member
// is required. Each record declares its fields once, in declared order, in a static describe():
//
//   struct SetHostArgs {
//     std::string host;
//     static constexpr auto describe() {
//       return record("SetHostArgs", field("host", &SetHostArgs::host));
//     }
//   };
//
// decode<T> accepts the record as a JSON object (keys that name no field are ignored) or as a
// JSON array of the field values in declared order, and fails with one of four messages:
// "missing field `{}`", "invalid length {}, expected {}", "invalid type: {}, expected {}" and
// "invalid value: {}, expected {}". Those texts are the whole 400 reply of a command, so
// they are part of the bridge's interface and must not change.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "commands/error.h"

namespace nimo_bridge::commands {

/// What a field holds. The kind decides which JSON values a field takes and how the messages
/// name what it expected ("a string", "u16", ...).
enum class Kind {
  string,    // a JSON string
  boolean,   // true or false
  u16,       // an integer 0 to 65535
  u32,       // an integer 0 to 4294967295
  u64,       // an unsigned 64-bit integer
  usize,     // an unsigned size (64-bit here); named apart from u64 in messages
  i64,       // a signed 64-bit integer
  f32,       // any JSON number, kept as a 32-bit float
  bytes,     // a JSON array of integers 0 to 255
  text_map,  // a JSON object whose member values are strings
};

/// How the messages name what a field of this kind expects.
[[nodiscard]] std::string_view expected_text(Kind kind);

namespace args_detail {

template <class T>
struct optional_traits {
  static constexpr bool is_optional = false;
  using value_type = T;
};
template <class T>
struct optional_traits<std::optional<T>> {
  static constexpr bool is_optional = true;
  using value_type = T;
};

template <class V>
consteval bool kind_fits(Kind kind) {
  switch (kind) {
    case Kind::string:
      return std::is_same_v<V, std::string>;
    case Kind::boolean:
      return std::is_same_v<V, bool>;
    case Kind::u16:
      return std::is_same_v<V, std::uint16_t>;
    case Kind::u32:
      return std::is_same_v<V, std::uint32_t>;
    case Kind::u64:
      return std::is_same_v<V, std::uint64_t>;
    case Kind::usize:
      return std::is_same_v<V, std::size_t>;
    case Kind::i64:
      return std::is_same_v<V, std::int64_t>;
    case Kind::f32:
      return std::is_same_v<V, float>;
    case Kind::bytes:
      return std::is_same_v<V, std::vector<std::uint8_t>>;
    case Kind::text_map:
      return std::is_same_v<V, std::map<std::string, std::string>>;
  }
  return false;
}

template <class V>
consteval Kind natural_kind() {
  if constexpr (std::is_same_v<V, std::string>)
    return Kind::string;
  else if constexpr (std::is_same_v<V, bool>)
    return Kind::boolean;
  else if constexpr (std::is_same_v<V, std::uint16_t>)
    return Kind::u16;
  else if constexpr (std::is_same_v<V, std::uint32_t>)
    return Kind::u32;
  else if constexpr (std::is_same_v<V, std::uint64_t>)
    return Kind::u64;
  else if constexpr (std::is_same_v<V, std::int64_t>)
    return Kind::i64;
  else if constexpr (std::is_same_v<V, float>)
    return Kind::f32;
  else if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>)
    return Kind::bytes;
  else if constexpr (std::is_same_v<V, std::map<std::string, std::string>>)
    return Kind::text_map;
  else
    static_assert(sizeof(V) == 0, "a record member has a type that no field kind holds");
}

// One value into one member; the message on failure. The kind only matters where one C++ type
// serves two kinds (u64 and usize).
std::expected<void, std::string> read_value(const nlohmann::json& value, Kind kind,
                                            std::string& out);
std::expected<void, std::string> read_value(const nlohmann::json& value, Kind kind, bool& out);
std::expected<void, std::string> read_value(const nlohmann::json& value, Kind kind,
                                            std::uint16_t& out);
std::expected<void, std::string> read_value(const nlohmann::json& value, Kind kind,
                                            std::uint32_t& out);
std::expected<void, std::string> read_value(const nlohmann::json& value, Kind kind,
                                            std::uint64_t& out);
std::expected<void, std::string> read_value(const nlohmann::json& value, Kind kind,
                                            std::int64_t& out);
std::expected<void, std::string> read_value(const nlohmann::json& value, Kind kind, float& out);
std::expected<void, std::string> read_value(const nlohmann::json& value, Kind kind,
                                            std::vector<std::uint8_t>& out);
std::expected<void, std::string> read_value(const nlohmann::json& value, Kind kind,
                                            std::map<std::string, std::string>& out);

std::string missing_field(std::string_view key);
std::string invalid_length(std::size_t given, std::string_view expected);
std::string invalid_type(const nlohmann::json& found, std::string_view expected);
/// "struct {name}", how a message names a whole record.
std::string struct_name(std::string_view name);
/// "struct {name} with {count} elements" ("element" for one).
std::string struct_with_elements(std::string_view name, std::size_t count);

}  // namespace args_detail

/// One field of a record: its JSON key (also its name in messages), the member it fills and
/// its kind. Whether it is required follows from the member's type.
template <class Record, class Member>
struct Field {
  using value_type = typename args_detail::optional_traits<Member>::value_type;
  static constexpr bool required = !args_detail::optional_traits<Member>::is_optional;

  std::string_view key;
  Member Record::*member;
  Kind kind;
};

/// A field whose kind follows from the member's type.
template <class Record, class Member>
consteval Field<Record, Member> field(std::string_view key, Member Record::*member) {
  using V = typename args_detail::optional_traits<Member>::value_type;
  return Field<Record, Member>{key, member, args_detail::natural_kind<V>()};
}

/// A field of an explicit kind (Kind::usize, which shares its C++ type with Kind::u64).
template <class Record, class Member>
consteval Field<Record, Member> field(std::string_view key, Member Record::*member, Kind kind) {
  using V = typename args_detail::optional_traits<Member>::value_type;
  if (!args_detail::kind_fits<V>(kind)) throw "the field's kind does not fit its member's type";
  return Field<Record, Member>{key, member, kind};
}

/// A record's declaration: its name in messages and its fields in declared order.
template <class... Fields>
struct RecordShape {
  std::string_view name;
  std::tuple<Fields...> fields;
};

template <class... Fields>
consteval RecordShape<Fields...> record(std::string_view name, Fields... fields) {
  return RecordShape<Fields...>{name, std::tuple<Fields...>{fields...}};
}

namespace args_detail {

template <class Record, class Member>
std::expected<void, std::string> decode_field(Record& out, const Field<Record, Member>& field,
                                              const nlohmann::json& value) {
  if constexpr (Field<Record, Member>::required) {
    return read_value(value, field.kind, out.*field.member);
  } else {
    if (value.is_null()) {
      (out.*field.member).reset();
      return {};
    }
    typename Field<Record, Member>::value_type held{};
    if (auto read = read_value(value, field.kind, held); !read) return read;
    out.*field.member = std::move(held);
    return {};
  }
}

template <class Fields, class F, std::size_t... I>
bool any_field(const Fields& fields, F& f, std::index_sequence<I...>) {
  return (f(std::integral_constant<std::size_t, I>{}, std::get<I>(fields)) || ...);
}

// Calls f(index, field) for each field in declared order until one call returns true.
template <class Fields, class F>
bool any_field(const Fields& fields, F f) {
  return any_field(fields, f, std::make_index_sequence<std::tuple_size_v<Fields>>{});
}

template <class Record, class Shape>
std::expected<Record, std::string> decode_object(const nlohmann::json& args, const Shape& shape) {
  Record out{};
  std::array<bool, std::tuple_size_v<decltype(shape.fields)>> seen{};
  std::expected<void, std::string> failure;
  // Keys come in the object's own (sorted) order, so of two bad values the first key is reported.
  for (auto it = args.begin(); it != args.end() && failure; ++it) {
    any_field(shape.fields, [&](auto index, const auto& field) {
      if (field.key != it.key()) return false;
      seen[index] = true;
      failure = decode_field(out, field, it.value());
      return true;
    });
  }
  if (!failure) return std::unexpected(std::move(failure.error()));
  std::string missing;
  any_field(shape.fields, [&](auto index, const auto& field) {
    if (!std::remove_cvref_t<decltype(field)>::required || seen[index]) return false;
    missing = missing_field(field.key);
    return true;
  });
  if (!missing.empty()) return std::unexpected(std::move(missing));
  return out;
}

template <class Record, class Shape>
std::expected<Record, std::string> decode_array(const nlohmann::json& args, const Shape& shape) {
  constexpr std::size_t count = std::tuple_size_v<decltype(shape.fields)>;
  Record out{};
  std::expected<void, std::string> failure;
  any_field(shape.fields, [&](auto index, const auto& field) {
    if (index < args.size())
      failure = decode_field(out, field, args[index]);
    else if (std::remove_cvref_t<decltype(field)>::required)
      failure =
          std::unexpected(invalid_length(args.size(), struct_with_elements(shape.name, count)));
    return !failure;
  });
  if (!failure) return std::unexpected(std::move(failure.error()));
  if (args.size() > count)
    return std::unexpected(invalid_length(args.size(), "fewer elements in array"));
  return out;
}

}  // namespace args_detail

/// Decodes record T from a command's arguments; the error is the exact message for the 400 reply.
template <class T>
[[nodiscard]] std::expected<T, std::string> decode(const nlohmann::json& args) {
  static constexpr auto shape = T::describe();
  if (args.is_object()) return args_detail::decode_object<T>(args, shape);
  if (args.is_array()) return args_detail::decode_array<T>(args, shape);
  return std::unexpected(args_detail::invalid_type(args, args_detail::struct_name(shape.name)));
}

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
