/*
 * Builds the tray's ten menu items from the bridge identity. Once the desktop module has given
 * each item an id, tray_menu picks out, by fixed position, the ids of the five items the event
 * loop acts on, beside the pairing text. tray_menu_items and the ItemIndex positions must stay in
 * step: only the count of ids is checked, so moving an item without moving its index would send a
 * choice to the wrong action. run_heartbeat is separate: it logs one fixed line per interval, with
 * texts computed once by its caller.
 */
#include "tray.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "settings.h"
#include "support/log.h"
#include "support/text.h"

namespace nimo_bridge {

namespace asio = boost::asio;
using platform::desktop::MenuItem;

namespace {

constexpr std::string_view tray_log = "nimo_bridge::tray";
// Counted in bytes, not characters.
constexpr std::size_t bridge_id_shown_bytes = 8;

// What the "Open" item names: the web app's origin without its scheme, i.e. its host name.
constexpr std::string_view web_app_host =
    settings::WEB_APP_ORIGIN.substr(settings::WEB_APP_ORIGIN.find("://") + 3);
// Runs at compile time: a port or path in WEB_APP_ORIGIN would end up in the "Open" label, so the
// build stops instead.
static_assert(web_app_host.find_first_of(":/") == std::string_view::npos,
              "the web app's origin is more than a scheme and a host name");

// Positions of the items that the event loop acts on, within tray_menu_items.
enum ItemIndex : std::size_t {
  // Each value is the item's position in the vector tray_menu_items returns, separators counted:
  // "Show window" is 3 because two information lines and a separator come before it.
  show_window_index = 3,
  copy_code_index = 4,
  open_app_index = 5,
  show_data_index = 6,
  restart_index = 8,
  // Written out by hand, not taken from the list's length; tray_menu compares the number of ids
  // against it.
  tray_item_count = 10,
};

}  // namespace

std::string tray_pair_text(const BridgeIdentity& identity) {
  return identity.pairing_code.value_or("paired");
}

std::string tray_bridge_line(const std::optional<std::string>& bridge_id) {
  if (!bridge_id) return "Bridge: unregistered";
  // An id shorter than 8 bytes is shown whole. When a 3-byte character sits at bytes 6 to 8, the
  // cut at 8 falls inside it, so end becomes 6 and the character is dropped rather than split.
  const std::size_t end = support::text::utf8_char_start(
      *bridge_id, std::min(bridge_id->size(), bridge_id_shown_bytes));
  return fmt::format("Bridge {}…", std::string_view(*bridge_id).substr(0, end));
}

std::vector<MenuItem> tray_menu_items(const BridgeIdentity& identity,
                                      std::string_view application_name) {
  return {
      {.label = fmt::format("Pair code: {}", tray_pair_text(identity)), .enabled = false},
      {.label = tray_bridge_line(identity.bridge_id), .enabled = false},
      {.kind = MenuItem::Kind::separator},
      {.label = "Show window"},
      {.label = "Copy pair code"},
      {.label = fmt::format("Open {}", web_app_host)},
      {.label = "Show data folder"},
      {.kind = MenuItem::Kind::separator},
      {.label = "Restart bridge"},
      {.kind = MenuItem::Kind::quit, .label = fmt::format("Quit {}", application_name)},
  };
}

support::Result<TrayMenu> tray_menu(const BridgeIdentity& identity,
                                    const std::vector<std::string>& item_ids) {
  // The ids are assumed to come in the order the items were given, because only their number is
  // checked here.
  if (item_ids.size() != tray_item_count)
    return support::fail("the tray has {} items, not {}", item_ids.size(), tray_item_count);
  return TrayMenu{.pair_text = tray_pair_text(identity),
                  .show_window_id = item_ids[show_window_index],
                  .copy_code_id = item_ids[copy_code_index],
                  .open_app_id = item_ids[open_app_index],
                  .show_data_id = item_ids[show_data_index],
                  .restart_id = item_ids[restart_index]};
}

std::string heartbeat_pairing_text(const BridgeIdentity& identity) {
  return identity.pairing_code.value_or("—");
}

std::string heartbeat_bridge_text(const BridgeIdentity& identity) {
  return identity.bridge_id.value_or("<unregistered>");
}

std::string heartbeat_line(std::string_view pairing_text, std::string_view bridge_text) {
  return fmt::format("bridge alive  pairing_code={}  bridge_id={}", pairing_text, bridge_text);
}

asio::awaitable<void> run_heartbeat(std::string pairing_text, std::string bridge_text,
                                    std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Re-armed from the current time on each pass, so each interval is measured from the previous
    // line, and delays add up rather than being caught up.
    timer.expires_after(interval);
    // as_tuple turns a wait error into a value instead of an exception. The value is discarded, so
    // the loop goes on to log and re-arm whatever the outcome of the wait.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    support::log::info(tray_log, "{}", heartbeat_line(pairing_text, bridge_text));
  }
}

}  // namespace nimo_bridge
