#include "support/json.h"

#include <cmath>

#include <fmt/format.h>

namespace support::json {

Result<nlohmann::json> parse(std::string_view text, Callback callback) {
  try {
    if (callback) return nlohmann::json::parse(text.begin(), text.end(), callback);
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." → from "parse error".
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != what.npos)
      what.remove_prefix(close + 2);
    return fail("{}", what);
  }
}

std::string dump_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_pretty(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += char(c);
    }
  }
  out += '"';
  return out;
}

std::string describe_found(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: {
      double d = value.get<double>();
      std::string text = fmt::format("{}", d);
      if (std::isfinite(d) && text.find_first_of(".e") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case nlohmann::json::value_t::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::binary: return "byte array";
    case nlohmann::json::value_t::discarded: return "null";
  }
  return "null";
}

}  // namespace support::json
