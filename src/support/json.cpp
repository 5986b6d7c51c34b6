#include "support/json.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "support/text.h"

namespace support::json {

namespace {

using nlohmann::json;

// Passes every event on to the library's own tree builder, and ends the parse (by answering
// false) when an array or object would open past max_depth. The library's parser keeps its own
// state on the heap, so this bound is the only thing that grows with the nesting.
template <class Builder>
class DepthLimit {
 public:
  explicit DepthLimit(Builder& builder) : builder_(builder) {}

  [[nodiscard]] bool exceeded() const { return exceeded_; }

  bool null() { return builder_.null(); }
  bool boolean(bool value) { return builder_.boolean(value); }
  bool number_integer(json::number_integer_t value) { return builder_.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return builder_.number_unsigned(value); }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    return builder_.number_float(value, text);
  }
  bool string(json::string_t& value) { return builder_.string(value); }
  bool binary(json::binary_t& value) { return builder_.binary(value); }
  bool key(json::string_t& value) { return builder_.key(value); }
  bool start_object(std::size_t elements) { return open() && builder_.start_object(elements); }
  bool end_object() {
    --depth_;
    return builder_.end_object();
  }
  bool start_array(std::size_t elements) { return open() && builder_.start_array(elements); }
  bool end_array() {
    --depth_;
    return builder_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const json::exception& error) {
    return builder_.parse_error(position, last_token, error);
  }

 private:
  bool open() {
    if (++depth_ <= max_depth) return true;
    exceeded_ = true;
    return false;
  }

  Builder& builder_;
  std::size_t depth_ = 0;
  bool exceeded_ = false;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && is_json_space(text[i])) ++i;
  return i;
}

// The end of the string whose opening quote is at `i` (just past its closing quote).
std::size_t skip_string(std::string_view text, std::size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\')
      ++i;
    else if (text[i] == '"')
      return i + 1;
  }
  return text.size();
}

// Where the first array or object past max_depth opens, as the parser counts lines and columns.
// Only called once the parser has stopped there, so the text before that point is valid JSON
// and brackets inside strings are the only ones to skip.
support::Error depth_error(std::string_view text) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      i = skip_string(text, i);
      continue;
    }
    if ((c == '[' || c == '{') && ++depth > max_depth) {
      const Position at = position_at(text, i + 1);
      return support::Error{
          fmt::format("recursion limit exceeded at line {} column {}", at.line, at.column)};
    }
    if (c == ']' || c == '}') --depth;
    ++i;
  }
  return support::Error{"recursion limit exceeded"};  // not reached: the parser stopped in the text
}

template <class Builder>
Result<void> parse_with(std::string_view text, Builder& builder) {
  DepthLimit<Builder> limit(builder);
  if (!json::sax_parse(text.begin(), text.end(), &limit) && limit.exceeded())
    return std::unexpected(depth_error(text));
  return {};
}

// The end of the value that starts at `i`; the text is known to be valid JSON.
std::size_t skip_value(std::string_view text, std::size_t i) {
  if (i >= text.size()) return i;
  if (text[i] == '"') return skip_string(text, i);
  if (text[i] == '[' || text[i] == '{') {
    std::size_t depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        i = skip_string(text, i);
        continue;
      }
      if (c == '[' || c == '{') ++depth;
      if ((c == ']' || c == '}') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < text.size() && !is_json_space(text[i]) && text[i] != ',' && text[i] != ']' &&
         text[i] != '}')
    ++i;
  return i;
}

}  // namespace

Position position_at(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t last_break = before.rfind('\n');
  const std::size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
  return Position{
      .line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')),
      .column = offset - line_start};
}

std::string at_text(Position position) {
  return fmt::format(" at line {} column {}", position.line, position.column);
}

std::vector<MemberSpan> top_level_members(std::string_view text) {
  std::vector<MemberSpan> members;
  std::size_t i = skip_space(text, 0);
  if (i >= text.size() || (text[i] != '{' && text[i] != '[')) return members;
  const bool object = text[i] == '{';
  const char close = object ? '}' : ']';
  i = skip_space(text, i + 1);
  while (i < text.size() && text[i] != close) {
    MemberSpan member;
    if (object) {
      const std::size_t key_begin = i;
      member.key_end = skip_string(text, i);
      member.key = text.substr(key_begin, member.key_end - key_begin);
      i = skip_space(text, member.key_end);
      i = skip_space(text, i + 1);  // past ':'
    }
    member.value_begin = i;
    member.value_end = skip_value(text, i);
    members.push_back(member);
    i = skip_space(text, member.value_end);
    if (i < text.size() && text[i] == ',') i = skip_space(text, i + 1);
  }
  return members;
}

namespace {

// What the library says of a byte that cannot begin a value, for the byte-order mark that it
// would otherwise pass over in silence.
constexpr std::string_view bom_error =
    "parse error at line 1, column 1: syntax error while parsing value - a byte order mark is not "
    "JSON";

}  // namespace

Result<nlohmann::json> parse(std::string_view text, Callback callback) {
  if (text.starts_with("\xEF\xBB\xBF")) return fail("{}", bom_error);
  try {
    json result;
    if (callback) {
      nlohmann::detail::json_sax_dom_callback_parser<json> builder(result, std::move(callback));
      if (auto parsed = parse_with(text, builder); !parsed)
        return std::unexpected(std::move(parsed).error());
      // As the library's own parse does: a top-level value the callback dropped reads as null.
      if (result.is_discarded()) result = nullptr;
    } else {
      nlohmann::detail::json_sax_dom_parser<json> builder(result);
      if (auto parsed = parse_with(text, builder); !parsed)
        return std::unexpected(std::move(parsed).error());
    }
    return result;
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

void append_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        constexpr char hex[] = "0123456789abcdef";
        const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(escaped, sizeof escaped);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

std::string debug_quoted(std::string_view text) {
  const auto control = [](std::string& out, unsigned char c) {
    if (c == 0)
      out += "\\0";
    else
      out += fmt::format("\\u{{{:x}}}", c);
  };
  return text::c_escaped(text, control, text::Quotes::double_quotes);
}

std::string describe_found(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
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
    case nlohmann::json::value_t::string:
      return "string " + debug_quoted(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::binary:
      return "byte array";
    case nlohmann::json::value_t::discarded:
      return "null";
  }
  return "null";
}

}  // namespace support::json
