#pragma once
// Request bodies as JSON: the strict reader of the forwarding routes, which refuses a bad body
// with a plain-text answer, and the lenient rule of the command route, where anything wrong
// counts as no body at all.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/http/message.h"
#include "support/result.h"

namespace support::http {

/// The server keeps at most this many body bytes; a longer body is flagged, not kept.
inline constexpr std::size_t body_limit = 2'097'152;

enum class JsonTypes {
  application_only,  // application/json or application/<x>+json
  any_suffix         // application/json or any <type>/<x>+json
};

/// Whether the Content-Type declares JSON (parameters such as a charset allowed).
[[nodiscard]] bool is_json_content_type(const Headers& headers, JsonTypes types);

/// The body as JSON, or the answer that refuses it: 415, 413, 400 (plain text).
[[nodiscard]] std::expected<nlohmann::json, Response> read_json_body(const Request& request);

/// The answer for valid JSON that does not fit the expected record.
[[nodiscard]] Response json_body_mismatch(std::string_view reason);

/// The body as JSON when it is declared JSON, within the limit, read whole and parses; JSON null
/// otherwise.
[[nodiscard]] nlohmann::json lenient_json_body(const Request& request);

/// The whole of a streamed body, held in memory, so never more than `limit` bytes: past that
/// the read stops with a too_large error "response body larger than {limit} bytes". A failed
/// piece ends it with that piece's error.
[[nodiscard]] boost::asio::awaitable<Result<std::string>> read_whole_body(
    std::shared_ptr<BodyStream> body, std::size_t limit);

}  // namespace support::http
