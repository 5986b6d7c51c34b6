#pragma once
// The Draw Things image app: whether it is installed and serving, and the page where the user
// gets or opens it. Nothing is kept between requests.

#include <chrono>
#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "commands/error.h"
#include "state.h"

namespace nimo_bridge::commands {

/// Where the app is looked for; its HTTP server listens on settings::DRAW_THINGS_PORT.
inline constexpr std::string_view draw_things_app_path = "/Applications/Draw Things.app";

/// Whether a plain TCP connection to 127.0.0.1:`port` succeeds within `time_limit`; the
/// connection is closed at once and nothing is sent.
[[nodiscard]] bool tcp_port_answers(std::uint16_t port, std::chrono::milliseconds time_limit);

/// {"app_path", "installed", "port" (settings::DRAW_THINGS_PORT), "running"}: running after a
/// 200 ms connect probe.
[[nodiscard]] CommandResult draw_things_status(const nlohmann::json& args, AppState& state);

/// draw_things_status with the bundle and the port given, so that tests can stand in for both.
[[nodiscard]] nlohmann::json draw_things_status_of(const std::filesystem::path& app_path,
                                                   std::uint16_t port);

/// The store-page command under both its names: starts the opener (xdg-open on PATH) with the
/// site's address when the app is installed, else the store page's, without waiting for it;
/// a missing opener only means nothing opens. {"installed", "instructions", "ok": true, "url"}.
[[nodiscard]] CommandResult open_draw_things_appstore(const nlohmann::json& args, AppState& state);

/// open_draw_things_appstore with the bundle path given.
[[nodiscard]] nlohmann::json open_draw_things_page_for(const std::filesystem::path& app_path);

}  // namespace nimo_bridge::commands
