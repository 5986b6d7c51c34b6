#include "commands/system.h"

#include <fmt/format.h>

#include <chrono>

#include "pairing.h"
#include "platform/sysinfo.h"
#include "platform/time_zone.h"
#include "support/log.h"
#include "support/time.h"

namespace nimo_bridge::commands {

namespace {

constexpr double bytes_per_gib = 1073741824.0;

nlohmann::json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

CommandResult system_info(const nlohmann::json&, AppState&) {
  const auto cpu = platform::read_cpu_info();
  const auto memory = platform::read_memory();
  return nlohmann::json{
      {"os", platform::build_os},
      {"arch", platform::build_arch},
      {"cpu", cpu.brand},
      {"cpu_count", cpu.logical},
      {"memory_total_gb", double(memory.total_bytes) / bytes_per_gib},
      {"memory_free_gb", double(memory.available_bytes) / bytes_per_gib},
  };
}

CommandResult process_list(const nlohmann::json&, AppState&) {
  nlohmann::json names = nlohmann::json::array();
  for (auto& process : platform::read_processes()) names.push_back(std::move(process.name));
  return names;
}

std::string offset_text(long seconds_east) {
  const char sign = seconds_east < 0 ? '-' : '+';
  const long magnitude = seconds_east < 0 ? -seconds_east : seconds_east;
  const long hours = magnitude / 3600;
  const long minutes = magnitude % 3600 / 60;
  const long seconds = magnitude % 60;
  if (seconds != 0) return fmt::format("{}{:02}:{:02}:{:02}", sign, hours, minutes, seconds);
  return fmt::format("{}{:02}:{:02}", sign, hours, minutes);
}

CommandResult get_current_time(const nlohmann::json&, AppState&) {
  using support::time::Fraction;
  const auto utc = support::time::now();
  const auto local = support::time::now();
  const long offset = platform::utc_offset_seconds(local);
  const auto unix_seconds =
      std::chrono::floor<std::chrono::seconds>(utc.time_since_epoch()).count();
  return nlohmann::json{
      {"unix", std::int64_t(unix_seconds)},
      {"iso_utc",
       support::time::rfc3339_utc(utc, Fraction::auto_si, support::time::UtcSuffix::offset)},
      {"iso_local", support::time::rfc3339_local(local, Fraction::auto_si)},
      {"timezone", offset_text(offset)},
      {"timezone_offset", std::int64_t(offset)},
  };
}

CommandResult bridge_identity(const nlohmann::json&, AppState&) {
  auto identity = load_or_create_identity();
  if (!identity) return std::unexpected(internal_error_json(identity.error().message));
  nlohmann::json registered_at = nullptr;
  if (identity->registered_at) registered_at = support::time::rfc3339_utc(*identity->registered_at);
  return nlohmann::json{
      {"bridge_id", optional_text(identity->bridge_id)},
      {"pairing_code", optional_text(identity->pairing_code)},
      {"platform", identity->platform},
      {"verifying_key_pem", identity->verifying_key_pem},
      {"registered_at", std::move(registered_at)},
  };
}

CommandResult exit_app(const nlohmann::json&, AppState&) {
  support::log::info("nimo_bridge::routes::cmd",
                     "exit_app requested — ignoring (bridge is daemonised)");
  return nlohmann::json(nullptr);
}

}  // namespace nimo_bridge::commands
