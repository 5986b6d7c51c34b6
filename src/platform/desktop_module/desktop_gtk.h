#pragma once
// The desktop module's window system on Linux: GTK 3 for the event loop and the window,
// WebKitGTK 4.1 for the web view, an Ayatana AppIndicator with a GTK menu for the tray.
//
// Everything here runs on the thread that called init() (the GTK main thread) and nowhere
// else; other threads reach that thread through post_to_main_thread().

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "support/result.h"

namespace platform::desktop {

/// Sets GTK up on the calling thread and opens the display. Fails with "cannot open display: {}"
/// (the display's name, or "(none)") when there is no display to open. The process keeps the C
/// locale for numbers, times and collation; only character types and messages follow the user's
/// locale, for GTK's own texts.
[[nodiscard]] support::Result<void> init();

/// Whether init() succeeded in this process.
[[nodiscard]] bool initialized();

/// Queues `work` to the GTK main loop, which runs it on the main thread. Callable from any thread.
void post_to_main_thread(std::function<void()> work);

struct WindowOptions {
  std::string title;
  int width = 0;  // inner size, logical pixels
  int height = 0;
  int min_width = 0;  // minimum inner size
  int min_height = 0;
};

/// A top-level window. The close button never closes it: it delivers a close request to the
/// event loop's handler instead.
class Window;
using WindowHandle = std::shared_ptr<Window>;

/// Creates the window, resizable and centred by the window system, and shows it focused.
[[nodiscard]] support::Result<WindowHandle> create_window(const WindowOptions& options);

/// Makes the window visible, restores it when it is minimised (a desktop without a taskbar has no
/// other way back to it), and brings it to the front with the input focus.
void present_window(Window& window);
/// Keeps the window and its content alive.
void hide_window(Window& window);

enum class WebProxy {
  system,  // the environment's proxy settings
  direct,  // every load connects directly
};

struct WebViewOptions {
  std::string url;
  /// Scripts run in the top frame before the page's own scripts, on every load.
  std::vector<std::string> init_scripts;
  WebProxy proxy = WebProxy::system;
};

class WebView;
using WebViewHandle = std::shared_ptr<WebView>;

/// A web view as the window's whole content, resizing with it; `min_width`/`min_height` of the
/// window bound it from below. Starts loading `url` at once.
[[nodiscard]] support::Result<WebViewHandle> create_web_view(Window& window,
                                                             const WebViewOptions& options);

struct TrayOptions {
  /// The item's identity towards the tray host (unique per application).
  std::string id;
  /// The label the item shows beside its icon, on hosts that show labels.
  std::string title;
  /// What tray hosts show about the item on hover.
  std::string tooltip;
};

class Tray;
using TrayHandle = std::shared_ptr<Tray>;

struct BuiltTray {
  /// Keeps the item and its menu alive; dropping it removes them.
  TrayHandle tray;
  /// The id of each menu item, in the order of `items` (unique within the process).
  std::vector<std::string> item_ids;
};

/// Builds the menu (items appended in order, no keyboard shortcuts) and the status-bar item
/// that opens it on a click. The item's icon is drawn here and written as a PNG file in the
/// user's runtime folder ("nimo-bridge/nimo-bridge-tray.png"), the item's icon theme path, where
/// tray hosts and the XEmbed fallback look it up: it needs no icon theme. When it cannot be
/// written the item names a themed icon instead.
[[nodiscard]] support::Result<BuiltTray> create_tray(const TrayOptions& options,
                                                     const std::vector<MenuItem>& items);

/// The next posted menu event (the chosen item's id), without blocking; none when the channel
/// is empty.
[[nodiscard]] std::optional<std::string> try_next_menu_event();

/// Runs the GTK main loop with `handler` called on the main thread for each event, until the
/// Quit item is chosen. Menu events chosen while the handler is pending are read by one call.
void run_event_loop(std::function<void(LoopEvent)> handler);

}  // namespace platform::desktop
