#pragma once
// Time stamps in RFC 3339 form.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace support::time {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

[[nodiscard]] SystemTime now();

enum class Fraction {
  micros,  // always six digits (log time stamps)
  auto_si  // none when zero, else 3, 6 or 9 digits: the fewest that hold the value exactly
};

enum class UtcSuffix { z, offset };  // "Z" or "+00:00"

/// "2025-01-31T09:05:07.123456Z" and its variants.
[[nodiscard]] std::string rfc3339_utc(SystemTime t, Fraction fraction = Fraction::auto_si,
                                      UtcSuffix suffix = UtcSuffix::z);

/// The HTTP date of the current second, "Sun, 06 Nov 1994 08:49:37 GMT" (RFC 9110 5.6.7). Each
/// thread writes the text once a second; the view stays valid until that thread's next call.
[[nodiscard]] std::string_view http_date_now();

/// Local time with its offset ("+01:00"; "+00:00" for UTC), using the system's zone (TZ honoured).
[[nodiscard]] std::string rfc3339_local(SystemTime t, Fraction fraction = Fraction::auto_si);

/// Reads "2025-01-31T09:15:02.123456+01:00" and the like ("T", "t" or a space between date and
/// time; "Z", "z" or an offset), converted to UTC. Fraction digits past the ninth are dropped;
/// a leap second ":60" is read as the second after ":59". None for any other text, and for a
/// time outside what SystemTime holds (the years 1677 to 2262).
[[nodiscard]] std::optional<SystemTime> parse_rfc3339(std::string_view text);

/// The fraction digits for `nanos` under the rule, with the leading "." (or empty).
[[nodiscard]] std::string fraction_text(std::uint32_t nanos, Fraction fraction);

}  // namespace support::time
