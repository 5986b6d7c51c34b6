/*
 * Turns a buffered request body into JSON, and collects a streamed body into one string. Both JSON
 * readers share one Content-Type test, but pass it different JsonTypes: the strict reader answers
 * each failure with its own status, while the lenient one maps every failure to JSON null.
 */
#include "support/http/body.h"

#include <fmt/format.h>

#include "support/json.h"
#include "support/text.h"

namespace support::http {

bool is_json_content_type(const Headers& headers, JsonTypes types) {
  auto value = headers.get("content-type");
  if (!value) return false;
  std::string_view media = *value;
  // Parameters are dropped before matching: "Application/Problem+JSON; charset=utf-8" becomes
  // "application/problem+json", so type is "application" and subtype is "problem+json".
  if (auto semicolon = media.find(';'); semicolon != media.npos) media = media.substr(0, semicolon);
  const std::string lowered = text::ascii_lower(text::trim(media));
  auto slash = lowered.find('/');
  if (slash == std::string::npos || slash == 0) return false;
  std::string_view type = std::string_view(lowered).substr(0, slash);
  std::string_view subtype = std::string_view(lowered).substr(slash + 1);
  if (type == "application" && subtype == "json") return true;
  // A size of 5 means the subtype is "+json" alone, with no name before the suffix, which is
  // refused.
  if (!subtype.ends_with("+json") || subtype.size() == 5) return false;
  // With any_suffix, "text/x+json" passes; application_only accepts only the "application" type.
  return types == JsonTypes::any_suffix || type == "application";
}

std::expected<nlohmann::json, Response> read_json_body(const Request& request) {
  // The type is checked first, so a non-JSON body that was also too large gets 415, not 413.
  if (!is_json_content_type(request.headers, JsonTypes::application_only))
    return std::unexpected(
        Response::text(415, "Expected request with `Content-Type: application/json`"));
  if (request.body_too_large)
    return std::unexpected(
        Response::text(413, "Failed to buffer the request body: length limit exceeded"));
  if (request.body_error)
    return std::unexpected(Response::text(
        400, fmt::format("Failed to buffer the request body: {}", *request.body_error)));
  auto parsed = json::parse(request.body);
  if (!parsed)
    return std::unexpected(Response::text(
        400, fmt::format("Failed to parse the request body as JSON: {}", parsed.error().message)));
  return std::move(*parsed);
}

Response json_body_mismatch(std::string_view reason) {
  return Response::text(
      422, fmt::format("Failed to deserialize the JSON body into the target type: {}", reason));
}

nlohmann::json lenient_json_body(const Request& request) {
  if (request.body_too_large || request.body_error ||
      !is_json_content_type(request.headers, JsonTypes::any_suffix))
    return nullptr;
  auto parsed = json::parse(request.body);
  // An unparseable body also yields null, so callers cannot tell it from an absent one.
  return parsed ? std::move(*parsed) : nlohmann::json(nullptr);
}

boost::asio::awaitable<Result<std::string>> read_whole_body(std::shared_ptr<BodyStream> body,
                                                            std::size_t limit) {
  std::string text;
  for (;;) {
    Result<std::optional<std::string>> piece = co_await body->next();
    if (!piece) co_return std::unexpected(std::move(piece).error());
    if (!*piece) co_return text;
    // The check comes before appending, so text never exceeds limit: with limit 10, 8 held and a
    // 3-byte piece, the read fails.
    if (text.size() + (*piece)->size() > limit)
      co_return fail_as(ErrorKind::too_large, "response body larger than {} bytes", limit);
    text += **piece;
  }
}

}  // namespace support::http
