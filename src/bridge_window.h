#pragma once
// The desktop shell: a small window whose whole content is a web view on the bridge's own
// status page, the tray, and the event loop that runs on the main thread for the rest of the
// process's life while the runtime's workers serve. The window system itself lives in the
// desktop module (platform/desktop_interface.h), loaded only when the shell starts.

#include <optional>
#include <string>
#include <string_view>

#include "pairing.h"
#include "platform/desktop.h"
#include "support/result.h"
#include "tray.h"

namespace nimo_bridge {

inline constexpr std::string_view window_title = "NIMO Bridge";
inline constexpr int window_width = 380;
inline constexpr int window_height = 600;
inline constexpr int window_min_width = 320;
inline constexpr int window_min_height = 480;

/// Run in every page of the web view before its own scripts: marks pages shown in the bridge's
/// own window with a frozen `window.nimoBridge`; a failure is swallowed so the page still loads.
inline constexpr std::string_view INIT_SCRIPT = R"(
(function () {
  try {
    window.nimoBridge = Object.freeze({ native: true, version: 1 });
  } catch (e) {}
})();
)";

/// What the event loop's handler owns while the loop runs.
struct ShellState {
  /// None when the tray could not be built: the window works, there are no menu actions.
  std::optional<TrayMenu> tray_menu;
};

/// The effects of the handler, which the desktop shell carries out with the window system.
class ShellActions {
 public:
  virtual ~ShellActions() = default;
  virtual void hide_window() = 0;
  /// Makes the window visible, restores it when it is minimised, then focuses it.
  virtual void show_and_focus_window() = 0;
  /// The next menu event's item id, without blocking.
  virtual std::optional<std::string> next_menu_event() = 0;
  /// Opens a URL or folder with the desktop's handler; returns without waiting for the opener,
  /// so the main loop stays responsive while it runs. Ignores failures.
  virtual void open_location(const std::string& location) = 0;
  virtual void copy_to_clipboard(const std::string& text) = 0;
  /// Ends the process at once with `status`; nothing is cleaned up.
  virtual void exit_process(int status) = 0;
};

/// On the main thread, for each loop event: a close request hides the window; then, with a
/// tray, every waiting menu event is acted on in order (Restart ends the process and leaves the
/// rest unread), and "Show window" shows and focuses the window once, after the others.
void on_event_loop_event(platform::desktop::LoopEvent event, ShellState& state,
                         ShellActions& actions);

/// How the shell ended when it did not fail.
enum class ShellEnd {
  quit,  // the Quit item ended the event loop
  // Nothing of the shell runs: the build has no desktop module (nothing logged), or it could not
  // be loaded (logged).
  headless,
};

/// Whether this build has the desktop module (configured with BRIDGE_DESKTOP). A bridge built
/// without it always runs headless and never looks for one.
[[nodiscard]] bool desktop_module_built();

/// On the main thread after the start-up: the event loop, the window, the web view and the tray
/// in that order, then the event loop until the Quit item ends it. Fails, before the loop runs,
/// when there is no display or the window or the web view cannot be built; a tray that cannot
/// be built is logged and the window runs without one. Without a display that answers
/// (platform::desktop::probe_display) the module is not loaded at all.
[[nodiscard]] support::Result<ShellEnd> run_desktop_shell(BridgeIdentity identity);

}  // namespace nimo_bridge
