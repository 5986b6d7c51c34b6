#pragma once
// Reason phrases of HTTP status codes.

#include <optional>
#include <string_view>

namespace support::http {

/// The registered reason phrase of a status code (RFC 9110 and the registry's later
/// additions); none for a code without one.
[[nodiscard]] std::optional<std::string_view> reason_phrase(unsigned status);

}  // namespace support::http
