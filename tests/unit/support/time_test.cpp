/*
 * Checks parse_rfc3339 against instants given as nanoseconds since 1970 UTC: accepted forms, with
 * any offset applied, must land on the same instant; text that is not a valid date-time or falls
 * outside SystemTime's range must give nullopt; and output of rfc3339_utc in two styles must read
 * back to the instant it was made from.
 */
#include "support/time.h"

#include <gtest/gtest.h>

namespace {

using support::time::parse_rfc3339;
using support::time::SystemTime;
using namespace std::chrono_literals;

// A negative count gives an instant before 1970.
SystemTime at_nanos(std::int64_t nanos) { return SystemTime(std::chrono::nanoseconds(nanos)); }

TEST(Rfc3339Parse, ReadsEachFormToUtc) {
  struct Case {
    const char* text;
    std::int64_t nanos;  // since 1970 UTC
  };
  // Offsets are taken off the local time: 10:15:02+01:00 and 04:45:02-04:30 both land on
  // 09:15:02Z, and ".5" reads as 500,000,000 ns.
  const Case cases[] = {
      {"2025-01-31T09:15:02Z", 1'738'314'902'000'000'000},
      {"2025-01-31T09:15:02.123456Z", 1'738'314'902'123'456'000},
      {"2025-01-31T10:15:02.123456+01:00", 1'738'314'902'123'456'000},
      {"2025-01-31T04:45:02.123456-04:30", 1'738'314'902'123'456'000},
      {"2025-01-31t09:15:02z", 1'738'314'902'000'000'000},
      {"2025-01-31 09:15:02.5Z", 1'738'314'902'500'000'000},
      // Digits past the ninth are dropped, not rounded.
      {"2025-01-31T09:15:02.1234567899Z", 1'738'314'902'123'456'789},
      // A leap second is the second after :59.
      {"2016-12-31T23:59:60Z", 1'483'228'800'000'000'000},
      {"1969-12-31T23:59:59.9Z", -100'000'000},
      {"2024-02-29T00:00:00Z", 1'709'164'800'000'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_rfc3339(c.text), at_nanos(c.nanos));
  }
}

TEST(Rfc3339Parse, RefusesWhatIsNotADateTime) {
  const char* bad[] = {
      "",
      "yesterday",
      "2025-01-31T09:15:02",        // no offset
      "2025-02-30T00:00:00Z",       // no such day
      "2025-02-29T00:00:00Z",       // not a leap year
      "2025-01-31T24:00:00Z",       // hour
      "2025-01-31T09:60:00Z",       // minute
      "2025-01-31T09:15:61Z",       // second
      "2025-01-31T09:15:02.Z",      // a point without digits
      "2025-01-31T09:15:02+1:00",   // a short offset
      "2025-01-31T09:15:02+24:00",  // offset hours
      "2025-01-31T09:15:02Z ",      // trailing text
      "25-01-31T09:15:02Z",
      "2025/01/31T09:15:02Z",
      "2262-04-12T00:00:00Z",  // past what SystemTime holds
      "1677-09-20T00:00:00Z",
  };
  for (const char* text : bad) EXPECT_EQ(parse_rfc3339(text), std::nullopt) << text;
}

TEST(Rfc3339Parse, ReadsWhatTheFormatterWrites) {
  for (std::int64_t nanos :
       {0LL, 1'738'314'902'123'456'789LL, 1'738'314'902'100'000'000LL, -86'400'000'000'000LL}) {
    const SystemTime t = at_nanos(nanos);
    EXPECT_EQ(parse_rfc3339(support::time::rfc3339_utc(t)), t);
    EXPECT_EQ(parse_rfc3339(support::time::rfc3339_utc(t, support::time::Fraction::auto_si,
                                                       support::time::UtcSuffix::offset)),
              t);
  }
}

}  // namespace
