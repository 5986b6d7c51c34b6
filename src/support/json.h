#pragma once
// JSON helpers: replies are nlohmann::json (keys sorted), records written field by field are
// nlohmann::ordered_json (declared order). Text that is not UTF-8 never makes a dump fail.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"
#include "support/text.h"

namespace support::json {

using Callback =
    std::function<bool(int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed)>;

/// The deepest nesting that parse accepts. Depth is the number of arrays and objects open at
/// once at a point of the text: `1` is depth 0, `[]` and `{}` are depth 1, `[{"a": []}]` is
/// depth 3. Outside input is never trusted to be shallow: without a bound 2 MiB of "[" builds
/// a million nested values (over a gigabyte), and the library copies, compares and prints
/// values recursively, so a deep one could also overflow a thread's stack later on.
inline constexpr std::size_t max_depth = 128;

/// Strict parse of a whole document (trailing text fails); the error is the parser's message
/// without the library's prefix, naming the line and column. A leading UTF-8 byte-order mark
/// is refused like any other byte that cannot begin a value (the library would skip it). A
/// document nested deeper than
/// max_depth fails with "recursion limit exceeded at line L column C", C the column of the
/// bracket that opens the level too many; the parse stops there, before that level is built.
[[nodiscard]] Result<nlohmann::json> parse(std::string_view text, Callback callback = nullptr);

/// A point in a text as the decode messages name it: `line` counts from 1 (a line ends at
/// "\n"); `column` is the number of bytes of that line before the point, so a point just past
/// a value is the column of the value's last byte.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

[[nodiscard]] Position position_at(std::string_view text, std::size_t offset);

/// " at line L column C", the suffix that places a decode message.
[[nodiscard]] std::string at_text(Position position);

/// One member of a top-level object (or element of a top-level array), as byte offsets into
/// the document: the key's text with its quotes (empty for an array element) and the value's.
struct MemberSpan {
  std::string_view key;
  std::size_t key_end = 0;
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
};

/// The members of a document's top-level object or array in the order they are written,
/// duplicates included; empty for any other document. `text` must be a document that parse
/// accepts: this only finds where its parts lie, so that a message about one member can say
/// where it stands.
[[nodiscard]] std::vector<MemberSpan> top_level_members(std::string_view text);

/// Compact text, invalid UTF-8 replaced.
[[nodiscard]] std::string dump_compact(const nlohmann::json& value);
[[nodiscard]] std::string dump_compact(const nlohmann::ordered_json& value);

/// Two-space indentation, ": " between key and value, no final line feed.
[[nodiscard]] std::string dump_pretty(const nlohmann::ordered_json& value);

/// How a decode message names a value it found: "null", "boolean `true`", "integer `-1`",
/// "floating point `1.5`", "string \"x\"", "sequence", "map".
[[nodiscard]] std::string describe_found(const nlohmann::json& value);

/// A string's text in double quotes with quotes, backslashes and control characters escaped.
[[nodiscard]] std::string debug_quoted(std::string_view text);

/// Appends `text` as a JSON string, byte for byte as dump_compact writes it: the quote, the
/// backslash and the control characters escaped, these as \b \t \n \f \r or \u00xx in lower
/// case hex; everything else as it is. For replies written as text without building a value;
/// the text must be valid UTF-8.
void append_string(std::string& out, std::string_view text);

using support::text::is_valid_utf8;

}  // namespace support::json
