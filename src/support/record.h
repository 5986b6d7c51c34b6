#pragma once
// Records and their one decoder.
//
// A record is a plain struct whose members carry the JSON keys' names. Each record declares its
// fields once, in declared order, in a static describe():
//
//   struct SetHostArgs {
//     std::string host;
//     static constexpr auto describe() {
//       return record("SetHostArgs", field("host", &SetHostArgs::host));
//     }
//   };
//
// A member of type std::optional is an optional field (absent or JSON null both leave it
// empty); any other member is required unless its field is marked .defaulted() (absent leaves
// the member's default, null is a wrong type).
//
// decode<T> accepts the record as a JSON object (keys that name no field are ignored) or as a
// JSON array of the field values in declared order, and fails with one of four messages:
// "missing field `{}`", "invalid length {}, expected {}", "invalid type: {}, expected {}" and
// "invalid value: {}, expected {}". decode_text<T> reads a document's text and adds
// "duplicate field `{}`". Those texts reach replies and logs as they stand, so they are part
// of the interface and must not change. Options choose, per reader, which of two faults is
// reported first, how an array form is taken, and whether messages say where they stand.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/time.h"

namespace support::record {

/// What a field holds. The kind decides which JSON values a field takes and how the messages
/// name what it expected ("a string", "u16", ...).
enum class Kind {
  string,     // a JSON string
  boolean,    // true or false
  u16,        // an integer 0 to 65535
  u32,        // an integer 0 to 4294967295
  u64,        // an unsigned 64-bit integer
  usize,      // an unsigned size (64-bit here); named apart from u64 in messages
  i64,        // a signed 64-bit integer
  f32,        // any JSON number, kept as a 32-bit float
  bytes,      // a JSON array of integers 0 to 255
  text_map,   // a JSON object whose member values are strings
  text_list,  // a JSON array of strings
  date_time,  // a JSON string holding an RFC 3339 date-time, any offset
};

/// How the messages name what a field of this kind expects.
[[nodiscard]] std::string_view expected_text(Kind kind);

/// Which fault of a record with several is reported.
enum class Order {
  /// The members in the order they come (a parsed object's: sorted by key; a text's: as
  /// written), then the first missing field in declared order.
  as_given,
  /// Field by field in declared order, each missing or wrong.
  declared,
  /// The first missing field in declared order, then the values in declared order.
  missing_first,
};

/// How a JSON array is taken as the record.
enum class ArrayForm {
  /// The values in declared order; trailing optional fields may be left out.
  up_to_fields,
  /// Exactly one value per field, else "invalid length N, expected struct X with K elements".
  exact_length,
  /// Exactly one value per field; an array of another length is not the record at all
  /// ("invalid type: sequence, expected struct X").
  exact_or_not_a_record,
  /// Only the object form is the record.
  refused,
};

/// Whether decode_text ends each message with " at line L column C".
enum class Positions { none, line_column };

struct Options {
  Order order = Order::as_given;
  ArrayForm arrays = ArrayForm::up_to_fields;
  Positions positions = Positions::none;  // decode_text only: a parsed value has no text
};

/// Whether a field's messages begin with "{key}: ".
enum class Label { bare, key };

enum class Presence { required, optional, defaulted };

namespace detail {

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
    case Kind::text_list:
      return std::is_same_v<V, std::vector<std::string>>;
    case Kind::date_time:
      return std::is_same_v<V, support::time::SystemTime>;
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
  else if constexpr (std::is_same_v<V, std::vector<std::string>>)
    return Kind::text_list;
  else if constexpr (std::is_same_v<V, support::time::SystemTime>)
    return Kind::date_time;
  else
    static_assert(sizeof(V) == 0, "a record member has a type that no field kind holds");
}

using Read = std::expected<void, std::string>;

// One value into one member; the message on failure. The kind only matters where one C++ type
// serves two kinds (u64 and usize).
Read read_value(const nlohmann::json& value, Kind kind, std::string& out);
Read read_value(const nlohmann::json& value, Kind kind, bool& out);
Read read_value(const nlohmann::json& value, Kind kind, std::uint16_t& out);
Read read_value(const nlohmann::json& value, Kind kind, std::uint32_t& out);
Read read_value(const nlohmann::json& value, Kind kind, std::uint64_t& out);
Read read_value(const nlohmann::json& value, Kind kind, std::int64_t& out);
Read read_value(const nlohmann::json& value, Kind kind, float& out);
Read read_value(const nlohmann::json& value, Kind kind, std::vector<std::uint8_t>& out);
Read read_value(const nlohmann::json& value, Kind kind, std::map<std::string, std::string>& out);
Read read_value(const nlohmann::json& value, Kind kind, std::vector<std::string>& out);
Read read_value(const nlohmann::json& value, Kind kind, support::time::SystemTime& out);

std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(std::size_t given, std::string_view expected);
std::string invalid_type(const nlohmann::json& found, std::string_view expected);
/// "struct {name}", how a message names a whole record.
std::string struct_name(std::string_view name);
/// "struct {name} with {count} elements" ("element" for one).
std::string struct_with_elements(std::string_view name, std::size_t count);
std::string labelled(std::string_view key, std::string message);

/// Where a message stands in the text: at a member's value, at a member's key, at the start of
/// an element, or at the end of the document.
enum class Spot { value, key, element, end };

struct Failure {
  std::string message;
  Spot spot = Spot::end;
  std::size_t member = 0;
};

/// One member of an object (key) or element of an array (no key) as the decoder sees it.
struct Member {
  std::string_view key;
  const nlohmann::json* value = nullptr;
};

}  // namespace detail

/// One field of a record: its JSON key (also its name in messages), the member it fills, its
/// kind, whether it must be present and whether its messages name it.
template <class Record, class Member>
struct Field {
  using value_type = typename detail::optional_traits<Member>::value_type;

  std::string_view key;
  Member Record::*member;
  Kind kind;
  Presence presence =
      detail::optional_traits<Member>::is_optional ? Presence::optional : Presence::required;
  Label label = Label::bare;

  /// The same field, absent meaning the member's default value.
  consteval Field defaulted() const {
    if (presence == Presence::optional) throw "an optional field is already allowed to be absent";
    Field out = *this;
    out.presence = Presence::defaulted;
    return out;
  }

  /// The same field, its messages beginning with "{key}: ".
  consteval Field labelled() const {
    Field out = *this;
    out.label = Label::key;
    return out;
  }
};

/// A field whose kind follows from the member's type.
template <class Record, class Member>
consteval Field<Record, Member> field(std::string_view key, Member Record::*member) {
  using V = typename detail::optional_traits<Member>::value_type;
  return Field<Record, Member>{key, member, detail::natural_kind<V>()};
}

/// A field of an explicit kind (Kind::usize, which shares its C++ type with Kind::u64).
template <class Record, class Member>
consteval Field<Record, Member> field(std::string_view key, Member Record::*member, Kind kind) {
  using V = typename detail::optional_traits<Member>::value_type;
  if (!detail::kind_fits<V>(kind)) throw "the field's kind does not fit its member's type";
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

namespace detail {

template <class Record, class M>
Read decode_field(Record& out, const Field<Record, M>& field, const nlohmann::json& value) {
  Read result;
  if constexpr (optional_traits<M>::is_optional) {
    if (value.is_null()) {
      (out.*field.member).reset();
      return {};
    }
    typename Field<Record, M>::value_type held{};
    result = read_value(value, field.kind, held);
    if (result) out.*field.member = std::move(held);
  } else {
    result = read_value(value, field.kind, out.*field.member);
  }
  if (!result && field.label == Label::key)
    return std::unexpected(labelled(field.key, std::move(result.error())));
  return result;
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

// The member given for `key`, or none; the last one when a parsed value is read (it keeps only
// that one).
inline std::optional<std::size_t> find_member(std::span<const Member> members,
                                              std::string_view key) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < members.size(); ++i)
    if (members[i].key == key) found = i;
  return found;
}

std::optional<Failure> first_duplicate(std::span<const Member> members);

template <class Shape>
std::optional<Failure> first_missing(const Shape& shape, std::span<const Member> members) {
  std::optional<Failure> missing;
  any_field(shape.fields, [&](auto, const auto& field) {
    if (field.presence != Presence::required || find_member(members, field.key)) return false;
    missing = Failure{missing_field(field.key)};
    return true;
  });
  return missing;
}

template <class Record, class Shape>
std::expected<Record, Failure> decode_object(std::span<const Member> members, const Shape& shape,
                                             const Options& options) {
  Record out{};
  std::optional<Failure> failure;
  if (options.order == Order::as_given) {
    // Duplicates only reach here from a text, and are refused where the second one stands.
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < members.size() && !failure; ++i) {
      if (!seen.insert(members[i].key).second) {
        failure = Failure{duplicate_field(members[i].key), Spot::key, i};
        break;
      }
      any_field(shape.fields, [&](auto, const auto& field) {
        if (field.key != members[i].key) return false;
        if (auto read = decode_field(out, field, *members[i].value); !read)
          failure = Failure{std::move(read.error()), Spot::value, i};
        return true;
      });
    }
    if (!failure) failure = first_missing(shape, members);
  } else {
    failure = first_duplicate(members);
    if (!failure && options.order == Order::missing_first) failure = first_missing(shape, members);
    if (!failure) {
      any_field(shape.fields, [&](auto, const auto& field) {
        auto at = find_member(members, field.key);
        if (!at) {
          if (field.presence == Presence::required) failure = Failure{missing_field(field.key)};
        } else if (auto read = decode_field(out, field, *members[*at].value); !read) {
          failure = Failure{std::move(read.error()), Spot::value, *at};
        }
        return failure.has_value();
      });
    }
  }
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

template <class Record, class Shape>
std::expected<Record, Failure> decode_array(std::span<const Member> elements, const Shape& shape,
                                            const Options& options) {
  constexpr std::size_t count = std::tuple_size_v<decltype(shape.fields)>;
  const std::size_t given = elements.size();
  if (given != count && options.arrays == ArrayForm::exact_length)
    return std::unexpected(Failure{invalid_length(given, struct_with_elements(shape.name, count))});
  if (options.arrays == ArrayForm::refused ||
      (given != count && options.arrays == ArrayForm::exact_or_not_a_record))
    return std::unexpected(Failure{invalid_type(nlohmann::json::array(), struct_name(shape.name))});
  Record out{};
  std::optional<Failure> failure;
  any_field(shape.fields, [&](auto index, const auto& field) {
    if (index < given) {
      if (auto read = decode_field(out, field, *elements[index].value); !read)
        failure = Failure{std::move(read.error()), Spot::value, index};
    } else if (field.presence == Presence::required) {
      failure = Failure{invalid_length(given, struct_with_elements(shape.name, count))};
    }
    return failure.has_value();
  });
  if (failure) return std::unexpected(std::move(*failure));
  if (given > count)
    return std::unexpected(
        Failure{invalid_length(given, "fewer elements in array"), Spot::element, count});
  return out;
}

template <class Record>
std::expected<Record, Failure> decode_members(std::span<const Member> members, bool is_array,
                                              const Options& options) {
  static constexpr auto shape = Record::describe();
  if (is_array) return decode_array<Record>(members, shape, options);
  return decode_object<Record>(members, shape, options);
}

std::vector<Member> members_of(const nlohmann::json& value);

/// A document's text split into its top-level members, each value parsed on its own (so that
/// of two members with one key, each is read as written).
// The implicit moves are noexcept as the members' are; json's only asserts its invariant.
struct TextMembers {  // NOLINT(bugprone-exception-escape)
  nlohmann::json document;
  std::vector<std::string> keys;  // empty for array elements
  std::vector<nlohmann::json> values;
  std::vector<std::size_t> key_ends, value_begins, value_ends;
};

std::vector<Member> members_of(const TextMembers& parts);

std::expected<TextMembers, std::string> text_members(std::string_view text);

/// The message of `failure`, placed in `text` when the options ask for positions.
std::string placed(std::string_view text, const TextMembers& parts, Failure failure,
                   const Options& options);

}  // namespace detail

/// Decodes record T from a parsed value; the error is the exact message.
template <class T>
[[nodiscard]] std::expected<T, std::string> decode(const nlohmann::json& value,
                                                   Options options = {}) {
  if (value.is_object() || value.is_array()) {
    const auto members = detail::members_of(value);
    auto decoded = detail::decode_members<T>(members, value.is_array(), options);
    if (!decoded) return std::unexpected(std::move(decoded.error().message));
    return std::move(*decoded);
  }
  return std::unexpected(detail::invalid_type(value, detail::struct_name(T::describe().name)));
}

/// Decodes record T from a document's text. A syntax error is the parser's message; a key given
/// twice in the top-level object is refused ("duplicate field `{}`"): where a value and a
/// duplicate are both wrong, the option's order decides which is reported.
template <class T>
[[nodiscard]] std::expected<T, std::string> decode_text(std::string_view text,
                                                        Options options = {}) {
  auto parts = detail::text_members(text);
  if (!parts) return std::unexpected(std::move(parts).error());
  if (!parts->document.is_object() && !parts->document.is_array())
    return std::unexpected(
        detail::placed(text, *parts,
                       detail::Failure{detail::invalid_type(
                           parts->document, detail::struct_name(T::describe().name))},
                       options));
  const auto members = detail::members_of(*parts);
  auto decoded = detail::decode_members<T>(members, parts->document.is_array(), options);
  if (!decoded) return std::unexpected(detail::placed(text, *parts, decoded.error(), options));
  return std::move(*decoded);
}

}  // namespace support::record
