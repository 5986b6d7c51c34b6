#include "bridge_window.h"

#include <cstdio>

#include "commands/dialogs.h"
#include "platform/clipboard.h"
#include "platform/dialogs_gtk.h"
#include "platform/folders.h"
#include "platform/opener.h"
#include "settings.h"
#include "support/log.h"

namespace nimo_bridge {

namespace desktop = platform::desktop;

namespace {

constexpr std::string_view target = "nimo_bridge::bridge_window";

class GtkShellActions final : public ShellActions {
 public:
  explicit GtkShellActions(desktop::WindowHandle window) : window_(std::move(window)) {}

  void hide_window() override { desktop::hide_window(*window_); }
  void show_and_focus_window() override {
    desktop::show_window(*window_);
    desktop::focus_window(*window_);
  }
  std::optional<std::string> next_menu_event() override { return desktop::try_next_menu_event(); }
  void open_location(const std::string& location) override { platform::open_location(location); }
  void copy_to_clipboard(const std::string& text) override { platform::copy_to_clipboard(text); }
  void exit_process(int status) override {
    std::fflush(stdout);
    std::_Exit(status);
  }

 private:
  desktop::WindowHandle window_;
};

}  // namespace

void on_event_loop_event(desktop::LoopEvent event, ShellState& state, ShellActions& actions) {
  if (event == desktop::LoopEvent::close_requested) actions.hide_window();
  if (!state.tray_menu) return;
  const TrayMenu& menu = *state.tray_menu;
  bool show = false;
  while (auto id = actions.next_menu_event()) {
    if (*id == menu.show_window_id) {
      show = true;
    } else if (*id == menu.open_app_id) {
      actions.open_location(fmt::format("{}/app", settings::WEB_APP_ORIGIN));
    } else if (*id == menu.copy_code_id) {
      actions.copy_to_clipboard(menu.pair_text);
    } else if (*id == menu.show_data_id) {
      actions.open_location(platform::data_dir().string());
    } else if (*id == menu.restart_id) {
      actions.exit_process(0);
      return;
    }
  }
  if (show) actions.show_and_focus_window();
}

support::Result<void> run_desktop_shell(BridgeIdentity identity) {
  if (auto ready = desktop::init(); !ready) return ready;
  auto window = desktop::create_window({.title = std::string(window_title),
                                        .width = window_width,
                                        .height = window_height,
                                        .min_width = window_min_width,
                                        .min_height = window_min_height});
  if (!window) return std::unexpected(window.error());
  // The view only shows the bridge's own loopback page, which no proxy from the environment
  // (http_proxy without a matching no_proxy) could ever serve.
  auto web_view = desktop::create_web_view(**window, {.url = std::string(web_view_url),
                                                      .init_scripts = {std::string(INIT_SCRIPT)},
                                                      .proxy = desktop::WebProxy::direct});
  if (!web_view) return std::unexpected(web_view.error());

  ShellState state;
  if (auto tray = build_tray(identity))
    state.tray_menu = std::move(*tray);
  else
    support::log::error(target, "could not build macOS tray: {}; continuing window-only",
                        tray.error().message);

  GtkShellActions actions(*window);
  commands::set_dialog_chooser(platform::dialogs::show_native_dialog);
  desktop::run_event_loop(
      [&state, &actions](desktop::LoopEvent event) { on_event_loop_event(event, state, actions); });
  commands::set_dialog_chooser({});
  return {};
}

}  // namespace nimo_bridge
