/*
 * Holds the non-template half of the record decoder. The read_value overloads turn one JSON value
 * into one member type and return the exact message on failure. Small builders produce those
 * messages. text_members splits a document's text into top-level members with offsets, and
 * members_of gives the decoder Member views into a json value or a TextMembers, which must outlive
 * them. placed appends a Failure's position.
 */
#include "support/record.h"

#include <limits>

#include <fmt/format.h>

#include "support/json.h"

namespace support::record {

using nlohmann::json;

// bytes and text_list share "a sequence"; the fallback after the switch is reached only for a
// value outside the enumerators.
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
    case Kind::text_list:
      return "a sequence";
    case Kind::text_map:
      return "a map";
    case Kind::date_time:
      return "a date-time";
  }
  return "a value";
}

namespace detail {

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
Read read_integer(const json& value, std::string_view expected, Int& out) {
  constexpr auto min = std::numeric_limits<Int>::min();
  constexpr auto max = std::numeric_limits<Int>::max();
  // Unsigned is tested first because is_number_integer is also true for unsigned values, and only
  // this branch reads values above the int64 range. For a u16, 70000 and -1 are "invalid value",
  // while 1.5 and "7" are "invalid type".
  if (value.is_number_unsigned()) {
    std::uint64_t n = value.get<std::uint64_t>();
    if (n > std::uint64_t(max)) return value_error(value, expected);
    out = Int(n);
    return {};
  }
  if (value.is_number_integer()) {
    std::int64_t n = value.get<std::int64_t>();
    // For i64 a negative n passes the min test; without `n > 0` its conversion to uint64 would be
    // huge and it would be refused as above max.
    if (n < std::int64_t(min) || (n > 0 && std::uint64_t(n) > std::uint64_t(max)))
      return value_error(value, expected);
    out = Int(n);
    return {};
  }
  return type_error(value, expected);
}

}  // namespace

Read read_value(const json& value, Kind kind, std::string& out) {
  if (!value.is_string()) return type_error(value, expected_text(kind));
  out = value.get_ref<const std::string&>();
  return {};
}

Read read_value(const json& value, Kind kind, bool& out) {
  if (!value.is_boolean()) return type_error(value, expected_text(kind));
  out = value.get<bool>();
  return {};
}

Read read_value(const json& value, Kind kind, std::uint16_t& out) {
  return read_integer(value, expected_text(kind), out);
}

Read read_value(const json& value, Kind kind, std::uint32_t& out) {
  return read_integer(value, expected_text(kind), out);
}

Read read_value(const json& value, Kind kind, std::uint64_t& out) {
  return read_integer(value, expected_text(kind), out);
}

Read read_value(const json& value, Kind kind, std::int64_t& out) {
  return read_integer(value, expected_text(kind), out);
}

// Any number is taken and rounded to the nearest float with no range check, so 16777217 reads as
// 16777216.
Read read_value(const json& value, Kind kind, float& out) {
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

// The member is cleared first so no earlier bytes remain. The first element that is not an integer
// in 0..255 stops the read with a "u8" message, so [1, 300] fails with "invalid value".
Read read_value(const json& value, Kind kind, std::vector<std::uint8_t>& out) {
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

// A member value that is not a string is reported against "a string", naming that member's value
// as what was found, not the whole map.
Read read_value(const json& value, Kind kind, std::map<std::string, std::string>& out) {
  if (!value.is_object()) return type_error(value, expected_text(kind));
  out.clear();
  for (const auto& [key, member] : value.items()) {
    if (!member.is_string()) return type_error(member, expected_text(Kind::string));
    out.emplace(key, member.get<std::string>());
  }
  return {};
}

Read read_value(const json& value, Kind kind, std::vector<std::string>& out) {
  if (!value.is_array()) return type_error(value, expected_text(kind));
  out.clear();
  out.reserve(value.size());
  for (const json& element : value) {
    if (!element.is_string()) return type_error(element, expected_text(Kind::string));
    out.push_back(element.get<std::string>());
  }
  return {};
}

// A string that parse_rfc3339 refuses gets a fixed message that, unlike the others, does not name
// what was found.
Read read_value(const json& value, Kind kind, support::time::SystemTime& out) {
  if (!value.is_string()) return type_error(value, expected_text(kind));
  auto at = support::time::parse_rfc3339(value.get_ref<const std::string&>());
  if (!at) return std::unexpected(std::string("not an RFC 3339 date-time"));
  out = *at;
  return {};
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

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

std::string labelled(std::string_view key, std::string message) {
  return fmt::format("{}: {}", key, message);
}

// Keys are compared as views into the members, and the failure points at the key of the second
// occurrence, index i.
std::optional<Failure> first_duplicate(std::span<const Member> members) {
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < members.size(); ++i)
    if (!seen.insert(members[i].key).second)
      return Failure{duplicate_field(members[i].key), Spot::key, i};
  return std::nullopt;
}

// Each Member points into `value`. An object's members come in its iteration order, and array
// elements get an empty key.
std::vector<Member> members_of(const json& value) {
  std::vector<Member> members;
  members.reserve(value.size());
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      members.push_back(Member{it.key(), &it.value()});
  } else {
    for (const json& element : value) members.push_back(Member{{}, &element});
  }
  return members;
}

// The whole document is parsed first, so a syntax error comes back as the parser's message before
// any span is read. Each value is then parsed again from its own span, which keeps both values of
// a repeated key. Keys are filled in a second pass, parsed as JSON strings so escapes are
// resolved. Array elements and unparsable keys get an empty key, so keys stay index-aligned with
// values.
std::expected<TextMembers, std::string> text_members(std::string_view text) {
  auto document = support::json::parse(text);
  if (!document) return std::unexpected(std::move(document.error().message));
  TextMembers parts;
  parts.document = std::move(*document);
  const auto spans = support::json::top_level_members(text);
  parts.values.reserve(spans.size());
  for (const auto& span : spans) {
    // Each parses: the whole parse: the whole document did.
    auto value =
        support::json::parse(text.substr(span.value_begin, span.value_end - span.value_begin));
    parts.values.push_back(value ? std::move(*value) : json());
    parts.key_ends.push_back(span.key_end);
    parts.value_begins.push_back(span.value_begin);
    parts.value_ends.push_back(span.value_end);
  }
  parts.keys.reserve(spans.size());
  for (const auto& span : spans) {
    std::string key;
    if (parts.document.is_object()) {
      if (auto parsed = support::json::parse(span.key); parsed && parsed->is_string())
        key = parsed->get<std::string>();
    }
    parts.keys.push_back(std::move(key));
  }
  return parts;
}

std::vector<Member> members_of(const TextMembers& parts) {
  std::vector<Member> members;
  members.reserve(parts.values.size());
  for (std::size_t i = 0; i < parts.values.size(); ++i)
    members.push_back(Member{parts.keys[i], &parts.values[i]});
  return members;
}

std::string placed(std::string_view text, const TextMembers& parts, Failure failure,
                   const Options& options) {
  if (options.positions == Positions::none) return std::move(failure.message);
  // By default the message is placed just past the last non-whitespace character, the end of the
  // document, and Spot::end keeps that.
  std::size_t offset = text.find_last_not_of(" \t\n\r") + 1;
  switch (failure.spot) {
    case Spot::value: {
      // A value that is an array or an object is placed where it opens, any other where it ends.
      const json& value = parts.values[failure.member];
      offset = value.is_array() || value.is_object() ? parts.value_begins[failure.member]
                                                     : parts.value_ends[failure.member];
      break;
    }
    case Spot::key:
      offset = parts.key_ends[failure.member];
      break;
    case Spot::element:
      // One past the start of the extra element at index `member`: in "[1,2,3]" for a two-field
      // record the third element starts at 5, giving offset 6.
      offset = parts.value_begins[failure.member] + 1;
      break;
    case Spot::end:
      break;
  }
  return failure.message + support::json::at_text(support::json::position_at(text, offset));
}

}  // namespace detail

}  // namespace support::record
