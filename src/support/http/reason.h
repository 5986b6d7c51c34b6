#pragma once
// Reason phrases of HTTP status codes.

#include <optional>
#include <string>
#include <string_view>

namespace support::http {

/// The reason phrase of a status code; none for a code without one. The phrases are RFC 9110's
/// and, for codes it does not define, those of the RFCs that registered them, except two older
/// names that are kept where RFC 9110 renamed a code: 413 "Payload Too Large" (RFC 7231; RFC
/// 9110 says "Content Too Large") and 422 "Unprocessable Entity" (RFC 4918; RFC 9110 says
/// "Unprocessable Content"). 418 "I'm a teapot" is RFC 2324's; RFC 9110 only reserves the code.
[[nodiscard]] std::optional<std::string_view> reason_phrase(unsigned status);

/// The code and its reason phrase, as every message that names an answer's status shows it:
/// "404 Not Found"; "599 <unknown status code>" for a code without one.
[[nodiscard]] std::string status_text(unsigned status);

}  // namespace support::http
