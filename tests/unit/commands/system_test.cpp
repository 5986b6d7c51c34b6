/*
 * Checks the system commands against the live machine and a temporary home: system_info,
 * process_list, get_current_time together with offset_text, bridge_identity and exit_app. Each
 * command takes JSON arguments and the AppState that the fixture creates. The fixture's TempHome
 * gives every test a fresh home, so the identity state file starts out absent. Replies are
 * compared with what the test reads itself from /proc, the system clock or the saved state file.
 */
#include "commands/system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "pairing.h"
#include "platform/sysinfo.h"
#include "support/fs.h"
#include "support/log.h"
#include "support/time.h"
#include "test_env.h"

namespace nimo_bridge::commands {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

class SystemCommands : public ::testing::Test {
 protected:
  // On failure it records the error message and returns null JSON, so the checks that follow fail
  // instead of dereferencing an error.
  json ok(const CommandResult& result) {
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    return result ? *result : json();
  }

  TempHome home_;
  // A single AppState per test, passed by reference to each command.
  std::shared_ptr<AppState> state_ = AppState::create({});
};

TEST_F(SystemCommands, SystemInfoDescribesThisBuildAndMachine) {
  // The argument is a bare string, and the reply must still hold exactly six keys. This shows that
  // system_info does not read its input.
  const json reply = ok(system_info(json("ignored"), *state_));
  EXPECT_EQ(reply["os"], "linux");
  EXPECT_EQ(reply["arch"], std::string(platform::build_arch));
  EXPECT_EQ(reply["cpu"], platform::read_cpu_info().brand);
  EXPECT_GE(reply["cpu_count"].get<int>(), 1);
  ASSERT_TRUE(reply["memory_total_gb"].is_number_float());
  ASSERT_TRUE(reply["memory_free_gb"].is_number_float());
  EXPECT_GT(reply["memory_total_gb"].get<double>(), 0);
  EXPECT_LE(reply["memory_free_gb"].get<double>(), reply["memory_total_gb"].get<double>());
  EXPECT_EQ(reply.size(), 6u);
}

TEST_F(SystemCommands, ProcessListHoldsNamesIncludingOurOwn) {
  auto own = support::fs::read_file("/proc/self/comm");
  ASSERT_TRUE(own);
  // Removes the newline that ends /proc/self/comm, so the name can match an entry in the list.
  own->pop_back();
  const json reply = ok(process_list(nullptr, *state_));
  ASSERT_TRUE(reply.is_array());
  EXPECT_TRUE(
      std::all_of(reply.begin(), reply.end(), [](const json& name) { return name.is_string(); }));
  EXPECT_NE(std::find(reply.begin(), reply.end(), json(*own)), reply.end());
}

// Offsets are in seconds east of UTC, and seconds appear only when nonzero. For example, 3630 is 1
// h 0 min 30 s, which gives +01:00:30, and -45 still carries the minus sign with zero hours and
// minutes.
TEST(OffsetText, HoursMinutesAndSecondsWhenThereAreAny) {
  EXPECT_EQ(offset_text(0), "+00:00");
  EXPECT_EQ(offset_text(19800), "+05:30");
  EXPECT_EQ(offset_text(-18000), "-05:00");
  EXPECT_EQ(offset_text(-(9 * 3600 + 30 * 60)), "-09:30");
  EXPECT_EQ(offset_text(3630), "+01:00:30");
  EXPECT_EQ(offset_text(-45), "-00:00:45");
}

// The seconds' fraction of an RFC 3339 text: empty, or "." and 3, 6 or 9 digits.
bool fraction_is_well_formed(const std::string& text) {
  // The search starts at index 19, just past the date-and-time part, and looks for the offset
  // sign; everything between is the fraction. For example, ".123456" before "+00:00" gives 6
  // digits. A text that ends in Z has no sign and fails.
  const auto sign = text.find_first_of("+-", 19);
  if (sign == std::string::npos) return false;
  const std::string fraction = text.substr(19, sign - 19);
  if (fraction.empty()) return true;
  const std::size_t digits = fraction.size() - 1;
  return fraction[0] == '.' && (digits == 3 || digits == 6 || digits == 9) &&
         std::all_of(fraction.begin() + 1, fraction.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

TEST_F(SystemCommands, CurrentTimeInTheLocalZone) {
  struct Case {
    const char* tz;
    const char* timezone;
    long offset;
  };
  // POSIX TZ strings give the offset west of UTC, so IST-5:30 means +05:30 and EST5 means -05:00.
  const Case cases[] = {
      {"IST-5:30", "+05:30", 19800}, {"UTC0", "+00:00", 0}, {"EST5", "-05:00", -18000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedEnv tz("TZ", c.tz);
    // Both bounds are floored to whole seconds so that the reply's whole-second unix value can
    // fall between them.
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const json reply = ok(get_current_time(json::object(), *state_));
    const auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

    EXPECT_EQ(reply["timezone"], c.timezone);
    EXPECT_EQ(reply["timezone_offset"], c.offset);
    const auto unix_seconds = reply["unix"].get<std::int64_t>();
    EXPECT_GE(unix_seconds, before.time_since_epoch().count());
    EXPECT_LE(unix_seconds, after.time_since_epoch().count());

    const std::string iso_utc = reply["iso_utc"];
    const std::string iso_local = reply["iso_local"];
    EXPECT_TRUE(iso_utc.ends_with("+00:00")) << iso_utc;
    EXPECT_TRUE(iso_local.ends_with(c.timezone)) << iso_local;
    EXPECT_TRUE(fraction_is_well_formed(iso_utc)) << iso_utc;
    EXPECT_TRUE(fraction_is_well_formed(iso_local)) << iso_local;
    // `unix` and `iso_utc` come from the same reading.
    const support::time::SystemTime whole{std::chrono::seconds(unix_seconds)};
    // Only the first 19 characters are compared, because the whole-second value has no fraction.
    EXPECT_EQ(iso_utc.substr(0, 19), support::time::rfc3339_utc(whole).substr(0, 19));
  }
}

TEST_F(SystemCommands, BridgeIdentityCreatesOneAndNeverShowsTheSigningKey) {
  const stdfs::path state_file = home_.path() / ".local/share/tavra/state.json";
  ASSERT_FALSE(stdfs::exists(state_file));

  const json first = ok(bridge_identity(nullptr, *state_));
  EXPECT_TRUE(stdfs::exists(state_file));
  // Before registration, bridge_id, pairing_code and registered_at are null. The key is generated,
  // so it is compared with itself, and only the key set and the platform are fixed.
  EXPECT_EQ(first, (json{{"bridge_id", nullptr},
                         {"pairing_code", nullptr},
                         {"platform", std::string(bridge_platform)},
                         {"registered_at", nullptr},
                         {"verifying_key_pem", first["verifying_key_pem"]}}));
  EXPECT_THAT(first["verifying_key_pem"].get<std::string>(),
              ::testing::StartsWith("-----BEGIN PUBLIC KEY-----"));
  EXPECT_EQ(ok(bridge_identity(nullptr, *state_)), first);  // read back, not made anew

  // Loads the identity that the command created. The test can then check that the private key is
  // in the file but absent from the reply.
  auto identity = load_or_create_identity();
  ASSERT_TRUE(identity);
  EXPECT_NE(support::fs::read_file(state_file)->find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(first.dump().find("PRIVATE KEY"), std::string::npos);
  // Setting the registration fields and saving them shows that bridge_identity reads the file
  // again on each call. registered_at is set in milliseconds and comes back as UTC text with
  // millisecond precision and a Z suffix.
  identity->bridge_id = "br_1";
  identity->pairing_code = "ABC-123";
  identity->registered_at = support::time::SystemTime(std::chrono::milliseconds(1'738'314'307'120));
  ASSERT_TRUE(save_identity(*identity, state_file));
  const json registered = ok(bridge_identity(nullptr, *state_));
  EXPECT_EQ(registered["bridge_id"], "br_1");
  EXPECT_EQ(registered["pairing_code"], "ABC-123");
  EXPECT_EQ(registered["registered_at"], "2025-01-31T09:05:07.120Z");
}

TEST_F(SystemCommands, BridgeIdentityThatCannotBeSavedIs500) {
  // The data folder's place is taken by a file, so no identity can be stored.
  stdfs::create_directories(home_.path() / ".local/share");
  std::ofstream(home_.path() / ".local/share/tavra") << "not a folder";
  const auto result = bridge_identity(nullptr, *state_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, 500);
  // The message comes from the failing file operation, so the test requires only that it is
  // non-empty.
  EXPECT_FALSE(result.error().message.empty());
}

TEST_F(SystemCommands, ExitAppLogsAndKeepsRunning) {
  // Logging is set to info level and stdout is captured, so the test can check the line exit_app
  // logs. The reply is null and the process keeps running.
  support::log::init({.filter = {.default_level = support::log::Level::info}});
  ::testing::internal::CaptureStdout();
  const json reply = ok(exit_app(json{{"force", true}}, *state_));
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(reply, nullptr);
  EXPECT_THAT(log, ::testing::HasSubstr("nimo_bridge::routes::cmd"));
  EXPECT_THAT(log, ::testing::HasSubstr("exit_app requested — ignoring (bridge is daemonised)"));
}

}  // namespace
}  // namespace nimo_bridge::commands
