#pragma once
// JSON helpers: replies are nlohmann::json (keys sorted), records written field by field are
// nlohmann::ordered_json (declared order). Text that is not UTF-8 never makes a dump fail.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.h"
#include "support/text.h"

namespace support::json {

using Callback = std::function<bool(int depth, nlohmann::json::parse_event_t event,
                                    nlohmann::json& parsed)>;

/// The deepest nesting that parse accepts. Depth is the number of arrays and objects open at
/// once at a point of the text: `1` is depth 0, `[]` and `{}` are depth 1, `[{"a": []}]` is
/// depth 3. Outside input is never trusted to be shallow: without a bound 2 MiB of "[" builds
/// a million nested values (over a gigabyte), and the library copies, compares and prints
/// values recursively, so a deep one could also overflow a thread's stack later on.
inline constexpr std::size_t max_depth = 128;

/// Strict parse of a whole document (trailing text fails); the error is the parser's message
/// without the library's prefix, naming the line and column. A document nested deeper than
/// max_depth fails with "recursion limit exceeded at line L column C", C the column of the
/// bracket that opens the level too many; the parse stops there, before that level is built.
[[nodiscard]] Result<nlohmann::json> parse(std::string_view text, Callback callback = nullptr);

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

using support::text::is_valid_utf8;

}  // namespace support::json
