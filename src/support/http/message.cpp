/*
 * Checks and cleans header values byte by byte, keeps header fields in a vector searched front to
 * back with case-insensitive names, and builds the common responses. Headers::set is remove then
 * add, so the replaced field moves to the end of the order. make_writable swaps an unwritable
 * status for the 500 answer.
 */
#include "support/http/message.h"

#include "support/log.h"

namespace support::http {

// A tab passes or fails by rules.tab alone. Any other byte below 0x20, and DEL, always fails.
// Bytes above 0x7f fail only when obs_text is refused. An empty value passes.
bool is_field_value(std::string_view value, FieldValueRules rules) {
  for (const unsigned char c : value) {
    if (c == '\t') {
      if (rules.tab == Tab::refused) return false;
    } else if (c < 0x20 || c == 0x7f || (c > 0x7f && rules.obs_text == ObsText::refused)) {
      return false;
    }
  }
  return true;
}

std::string without_line_breaks(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value)
    if (line_breaking_bytes.find(c) == line_breaking_bytes.npos) out += c;
  return out;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& field : fields_)
    if (iequals(field.name, name)) return std::string_view(field.value);
  return std::nullopt;
}

void Headers::add(std::string name, std::string value) {
  // Room for an answer's usual fields (its type and the CORS headers) from the first one on.
  if (fields_.capacity() == 0) fields_.reserve(4);
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Header& field) { return iequals(field.name, name); });
}

Response Response::text(unsigned status, std::string body, std::string content_type) {
  Response response{.status = status};
  response.headers.add("content-type", std::move(content_type));
  response.body = std::move(body);
  return response;
}

Response Response::json_text(unsigned status, std::string body) {
  return text(status, std::move(body), "application/json");
}

Response Response::empty(unsigned status) { return Response{.status = status}; }

Response Response::internal_error() { return text(500, "internal error"); }

void make_writable(Response& response) {
  // For example, a status of 42 or 1000 fails is_status_code and is logged. The whole response,
  // headers and body included, is then replaced.
  if (is_status_code(response.status)) return;
  log::error("nimo_bridge::http", "handler failed: status {} has not three digits",
             response.status);
  response = Response::internal_error();
}

}  // namespace support::http
