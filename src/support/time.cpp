/*
 * Formats and parses RFC 3339 time stamps and writes HTTP dates. Both formatters split a time into
 * whole seconds and nanoseconds, render the broken-down calendar fields, then append the fraction
 * digits; they differ only in using UTC or the local zone with its offset. The parser consumes the
 * text field by field through helpers that advance the view only on success, checks the date,
 * reads an optional fraction and the zone, and rejects any text left over. The HTTP date is cached
 * per thread and rebuilt only when the second changes.
 */
#include "support/time.h"

#include <array>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

namespace support::time {

SystemTime now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Micros always truncates to six digits, so 1'999 nanoseconds give ".000001". Auto picks the
// shortest exact form: 120'000'000 gives ".120", 1'500 gives ".000001500".
std::string fraction_text(std::uint32_t nanos, Fraction fraction) {
  if (fraction == Fraction::micros) return fmt::format(".{:06}", nanos / 1000);
  if (nanos == 0) return {};
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

namespace {

struct Split {
  std::time_t seconds;
  std::uint32_t nanos;
};

// Flooring keeps the nanoseconds in [0, 1e9) even before 1970: half a second before the epoch
// splits into seconds -1 and nanos 500'000'000.
Split split(SystemTime t) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  return {std::time_t(secs.count()), std::uint32_t((since - secs).count())};
}

std::string calendar(const std::tm& tm) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string rfc3339_utc(SystemTime t, Fraction fraction, UtcSuffix suffix) {
  auto [seconds, nanos] = split(t);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return calendar(tm) + fraction_text(nanos, fraction) + (suffix == UtcSuffix::z ? "Z" : "+00:00");
}

std::string rfc3339_local(SystemTime t, Fraction fraction) {
  auto [seconds, nanos] = split(t);
  std::tm tm{};
  // tzset makes localtime_r read the current TZ setting, so a change to TZ during the run takes
  // effect.
  tzset();
  localtime_r(&seconds, &tm);
  // tm_gmtoff is seconds east of UTC: -18'000 gives sign '-' and "05:00", and 19'800 gives
  // "+05:30".
  long offset = tm.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return calendar(tm) + fraction_text(nanos, fraction) +
         fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
}

namespace {

// Reads exactly `count` digits; on any failure `text` and `out` are left as they were.
bool take_digits(std::string_view& text, std::size_t count, int& out) {
  if (text.size() < count) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  out = value;
  text.remove_prefix(count);
  return true;
}

bool take_char(std::string_view& text, std::string_view allowed) {
  if (text.empty() || allowed.find(text.front()) == std::string_view::npos) return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

std::optional<SystemTime> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  int year, month, day, hour, minute, second;
  if (!take_digits(text, 4, year) || !take_char(text, "-") || !take_digits(text, 2, month) ||
      !take_char(text, "-") || !take_digits(text, 2, day) || !take_char(text, "Tt ") ||
      !take_digits(text, 2, hour) || !take_char(text, ":") || !take_digits(text, 2, minute) ||
      !take_char(text, ":") || !take_digits(text, 2, second))
    return std::nullopt;
  const year_month_day date{std::chrono::year(year), std::chrono::month(unsigned(month)),
                            std::chrono::day(unsigned(day))};
  // Second 60 passes here and is added as plain seconds below, so ":60" lands on the next minute's
  // first second.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;

  std::int64_t nanos = 0;
  if (take_char(text, ".")) {
    std::size_t digits = 0;
    while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
      // Digits past the ninth are consumed but ignored, so the fraction is truncated, not rounded.
      if (digits < 9) nanos = nanos * 10 + (text.front() - '0');
      ++digits;
      text.remove_prefix(1);
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" gives 500'000'000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }

  std::int64_t offset = 0;
  if (!take_char(text, "Zz")) {
    // The sign is read before take_char consumes it.
    const bool negative = !text.empty() && text.front() == '-';
    int offset_hours, offset_minutes;
    if (!take_char(text, "+-") || !take_digits(text, 2, offset_hours) || !take_char(text, ":") ||
        !take_digits(text, 2, offset_minutes) || offset_hours > 23 || offset_minutes > 59)
      return std::nullopt;
    offset = (offset_hours * 3600 + offset_minutes * 60) * (negative ? -1 : 1);
  }
  if (!text.empty()) return std::nullopt;

  // Offsets are subtracted to reach UTC: "10:00:00+01:00" gives 09:00:00.
  const std::int64_t seconds = sys_days(date).time_since_epoch().count() * 86400 + hour * 3600 +
                               minute * 60 + second - offset;
  // Nanoseconds since 1970 in 64 bits reach the years 1677 to 2262.
  constexpr std::int64_t limit = INT64_MAX / 1'000'000'000 - 1;
  // The check on whole seconds keeps the nanosecond product below from overflowing 64 bits.
  if (seconds > limit || seconds < -limit) return std::nullopt;
  return SystemTime(nanoseconds(seconds * 1'000'000'000 + nanos));
}

std::string_view http_date_now() {
  // Written out here, not by strftime: the names must be English whatever the locale.
  static constexpr std::array<std::string_view, 7> days{"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> months{
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The per-thread cache means no lock; each thread formats at most once per second and the
  // returned view points at that thread's buffer.
  thread_local std::time_t second = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    text = fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", days[utc.tm_wday % 7],
                       utc.tm_mday, months[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour,
                       utc.tm_min, utc.tm_sec);
    second = now;
  }
  return text;
}

}  // namespace support::time
