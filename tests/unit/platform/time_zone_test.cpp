/*
 * Checks the local UTC offset at a given instant under TZ, first with POSIX zone texts that hold
 * one fixed offset, then with a database zone whose offset changes with summer time.
 */
#include "platform/time_zone.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_env.h"

namespace platform {
namespace {

support::time::SystemTime at(std::int64_t unix_seconds) {
  return support::time::SystemTime(std::chrono::seconds(unix_seconds));
}

TEST(UtcOffsetSeconds, FollowsTz) {
  struct Case {
    const char* tz;
    long offset;
  };
  // POSIX zone texts need no zone database; their sign is the opposite of the offset's.
  const Case cases[] = {{"UTC0", 0}, {"IST-5:30", 19800}, {"EST5", -18000}, {"ODD-1:00:30", 3630}};
  for (const auto& c : cases) {
    ScopedEnv tz("TZ", c.tz);
    EXPECT_EQ(utc_offset_seconds(at(1'700'000'000)), c.offset) << c.tz;
  }
}

TEST(UtcOffsetSeconds, DependsOnTheInstantWhereTheZoneHasSummerTime) {
  // Skipped where the zone files are absent, since a named zone needs them.
  if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin"))
    GTEST_SKIP() << "no zone database";
  ScopedEnv tz("TZ", "Europe/Berlin");
  EXPECT_EQ(utc_offset_seconds(at(1'704'067'200)), 3600);  // 2024-01-01
  EXPECT_EQ(utc_offset_seconds(at(1'719'792'000)), 7200);  // 2024-07-01
}

}  // namespace
}  // namespace platform
