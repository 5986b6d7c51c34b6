#pragma once
// The commands that tell the web app about the machine and the bridge: system figures, the
// process list, the local time, the bridge's public identity, and the (refused) exit request.
// Each runs to completion and ignores its arguments.

#include <nlohmann/json.hpp>
#include <string>

#include "commands/error.h"
#include "state.h"

namespace nimo_bridge::commands {

/// {arch, cpu, cpu_count, memory_free_gb, memory_total_gb, os}: the build's os and arch, the
/// first processor's brand, the logical processor count, and memory in GiB (not rounded).
[[nodiscard]] CommandResult system_info(const nlohmann::json& args, AppState& state);

/// A bare array of every process's name, in no particular order, repeats kept.
[[nodiscard]] CommandResult process_list(const nlohmann::json& args, AppState& state);

/// {iso_local, iso_utc, timezone, timezone_offset, unix} from two clock readings (one for the
/// UTC values, one for the local ones); the local zone is the system's, TZ honoured.
[[nodiscard]] CommandResult get_current_time(const nlohmann::json& args, AppState& state);

/// {bridge_id, pairing_code, platform, registered_at, verifying_key_pem} of the stored identity,
/// which is created and saved when none can be read. The signing key never leaves the file.
/// 500 with the failure's text when no identity can be read or created.
[[nodiscard]] CommandResult bridge_identity(const nlohmann::json& args, AppState& state);

/// Logs that an exit was asked for and replies null: the bridge runs as a daemon and keeps
/// running whatever the web app asks.
[[nodiscard]] CommandResult exit_app(const nlohmann::json& args, AppState& state);

/// An offset from UTC as `timezone` shows it: "+05:30", "-05:00", "+01:00:30" when it has seconds.
[[nodiscard]] std::string offset_text(long seconds_east);

}  // namespace nimo_bridge::commands
