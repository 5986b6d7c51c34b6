#include "support/time.h"

#include <ctime>

#include <fmt/format.h>

namespace support::time {

SystemTime now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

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
  tzset();
  localtime_r(&seconds, &tm);
  long offset = tm.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return calendar(tm) + fraction_text(nanos, fraction) +
         fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
}

}  // namespace support::time
