#pragma once
// The tray: its menu, built once from the identity that the start-up returned, and the
// heartbeat that logs the same pairing state every few minutes.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pairing.h"
#include "platform/desktop.h"
#include "support/result.h"

namespace nimo_bridge {

/// What the event loop needs to act on the menu's choices. The desktop module keeps the tray
/// item itself for as long as the loop runs.
struct TrayMenu {
  /// The identity's pairing code, or "paired" when it holds none.
  std::string pair_text;
  std::string show_window_id;
  std::string copy_code_id;
  std::string open_app_id;
  std::string show_data_id;
  std::string restart_id;
};

inline constexpr std::string_view tray_title = "NIMO";
inline constexpr std::string_view tray_tooltip = "NIMO bridge";

[[nodiscard]] std::string tray_pair_text(const BridgeIdentity& identity);

/// "Bridge: unregistered", or "Bridge {}…" with the id's first 8 bytes, cut back to the last
/// whole character when the 8th byte falls inside one.
[[nodiscard]] std::string tray_bridge_line(const std::optional<std::string>& bridge_id);

/// The ten menu items in order: the two greyed-out information lines, a separator, Show window,
/// Copy pair code, "Open {web app host}", Show data folder, a separator, Restart bridge and the
/// standard "Quit {application_name}".
[[nodiscard]] std::vector<platform::desktop::MenuItem> tray_menu_items(
    const BridgeIdentity& identity, std::string_view application_name);

/// The menu's state once the module has built the items of tray_menu_items and given each its
/// id (in the order of the items); an error when the ids do not match the items.
[[nodiscard]] support::Result<TrayMenu> tray_menu(const BridgeIdentity& identity,
                                                  const std::vector<std::string>& item_ids);

/// The heartbeat's texts, fixed at start: the pairing code or "—", the bridge id or
/// "<unregistered>".
[[nodiscard]] std::string heartbeat_pairing_text(const BridgeIdentity& identity);
[[nodiscard]] std::string heartbeat_bridge_text(const BridgeIdentity& identity);

/// "bridge alive  pairing_code={}  bridge_id={}".
[[nodiscard]] std::string heartbeat_line(std::string_view pairing_text,
                                         std::string_view bridge_text);

inline constexpr std::chrono::milliseconds heartbeat_interval{300'000};

/// Task body, never returns: one INFO line (heartbeat_line) every `interval`, the first one
/// `interval` after the start.
[[nodiscard]] boost::asio::awaitable<void> run_heartbeat(
    std::string pairing_text, std::string bridge_text,
    std::chrono::milliseconds interval = heartbeat_interval);

}  // namespace nimo_bridge
