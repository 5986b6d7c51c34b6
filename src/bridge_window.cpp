#include "bridge_window.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "commands/dialogs.h"
#include "platform/desktop_module.h"
#include "platform/folders.h"
#include "platform/opener.h"
#include "settings.h"
#include "support/log.h"

// 1 when the build has the desktop module (CMake's BRIDGE_DESKTOP), 0 when it has none.
#if !defined(BRIDGE_DESKTOP_MODULE)
#error "BRIDGE_DESKTOP_MODULE must be defined by the build"
#endif

namespace nimo_bridge {

namespace desktop = platform::desktop;
namespace api = desktop_interface;

namespace {

constexpr std::string_view window_log = "nimo_bridge::bridge_window";

class ModuleShellActions final : public ShellActions {
 public:
  ModuleShellActions(const api::Module& module, const api::WindowOps& window)
      : module_(module), window_(window) {}

  void hide_window() override { window_.hide_window(); }
  void show_and_focus_window() override { window_.show_and_focus_window(); }
  std::optional<std::string> next_menu_event() override {
    const char* id = window_.next_menu_event();
    if (!id) return std::nullopt;
    return std::string(id);
  }
  void open_location(const std::string& location) override { platform::open_location(location); }
  void copy_to_clipboard(const std::string& text) override {
    module_.copy_text(text.data(), text.size());
  }
  void exit_process(int status) override {
    std::fflush(stdout);
    std::_Exit(status);
  }

 private:
  const api::Module& module_;
  const api::WindowOps& window_;
};

// What the shell's callbacks share while the module runs it.
struct ShellRun {
  const api::Module& module;
  const BridgeIdentity& identity;
  ShellState state;
  std::optional<std::string> failure;
};

ShellRun& run_of(void* context) { return *static_cast<ShellRun*>(context); }

// The callbacks run inside the window system's loop: nothing may unwind out of them.
template <class Body>
void guarded_callback(Body&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    support::log::error(window_log, "desktop shell callback failed: {}", e.what());
  }
}

void on_failed(void* context, const char* message) {
  guarded_callback([&] { run_of(context).failure = message; });
}

void on_tray_failed(void*, const char* message) {
  guarded_callback([&] {
    support::log::error(window_log, "could not build macOS tray: {}; continuing window-only",
                        message);
  });
}

void on_tray_built(void* context, const char* const* item_ids, std::size_t count) {
  guarded_callback([&] {
    ShellRun& run = run_of(context);
    auto menu = tray_menu(run.identity, std::vector<std::string>(item_ids, item_ids + count));
    if (menu)
      run.state.tray_menu = std::move(*menu);
    else
      support::log::error(window_log, "could not build macOS tray: {}; continuing window-only",
                          menu.error().message);
  });
}

struct ModuleDialogs {
  const api::Module* module;
  void operator()(platform::dialogs::DialogKind kind,
                  platform::dialogs::DialogDescription description,
                  platform::dialogs::DialogDone done) const {
    desktop::show_dialog(*module, kind, std::move(description), std::move(done));
  }
};

void on_loop_starting(void* context) {
  guarded_callback([&] { commands::set_dialog_chooser(ModuleDialogs{&run_of(context).module}); });
}

void on_event(void* context, std::uint32_t event, const api::WindowOps* window) {
  guarded_callback([&] {
    ShellRun& run = run_of(context);
    ModuleShellActions actions(run.module, *window);
    on_event_loop_event(event == api::event_close_requested ? desktop::LoopEvent::close_requested
                                                            : desktop::LoopEvent::menu_chosen,
                        run.state, actions);
  });
}

// Whether the environment names a display to open; without one the module is not loaded.
bool display_named() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

api::ItemKind interface_kind(desktop::MenuItem::Kind kind) {
  switch (kind) {
    case desktop::MenuItem::Kind::text:
      return api::item_text;
    case desktop::MenuItem::Kind::separator:
      return api::item_separator;
    case desktop::MenuItem::Kind::quit:
      return api::item_quit;
  }
  return api::item_text;
}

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

bool desktop_module_built() { return BRIDGE_DESKTOP_MODULE != 0; }

support::Result<ShellEnd> run_desktop_shell(BridgeIdentity identity) {
  if (!desktop_module_built()) return ShellEnd::headless;
  if (!display_named()) return support::fail("cannot open display: (none)");
  // Before the module is loaded: a display that is named but gone leaves GTK unmapped.
  if (auto display = desktop::probe_display(); !display)
    return std::unexpected(std::move(display).error());
  auto module = desktop::load_module();
  if (!module) {
    support::log::warn(window_log, "desktop module not loaded: {}; running headless",
                       module.error().message);
    return ShellEnd::headless;
  }

  const std::vector<desktop::MenuItem> items =
      tray_menu_items(identity, desktop::application_name());
  std::vector<api::MenuItem> menu;
  menu.reserve(items.size());
  for (const auto& item : items) {
    menu.push_back({.kind = interface_kind(item.kind),
                    .label = item.label.c_str(),
                    .enabled = item.enabled ? 1u : 0u});
  }
  const std::string init_script(INIT_SCRIPT);
  const std::string url(settings::WINDOW_PAGE_URL);
  const std::string title(window_title);
  const std::string tray_text(tray_title);
  const std::string tooltip(tray_tooltip);
  const api::Shell shell{.window_title = title.c_str(),
                         .width = window_width,
                         .height = window_height,
                         .min_width = window_min_width,
                         .min_height = window_min_height,
                         .url = url.c_str(),
                         .init_script = init_script.c_str(),
                         // The view only shows the bridge's own loopback page, which no proxy
                         // from the environment (http_proxy without a matching no_proxy) could
                         // ever serve.
                         .direct_proxy = 1,
                         .tray_id = "nimo-bridge",
                         .tray_title = tray_text.c_str(),
                         .tray_tooltip = tooltip.c_str(),
                         .items = menu.data(),
                         .item_count = menu.size()};

  ShellRun run{.module = **module, .identity = identity};
  const api::Host host{.context = &run,
                       .failed = on_failed,
                       .tray_failed = on_tray_failed,
                       .tray_built = on_tray_built,
                       .loop_starting = on_loop_starting,
                       .handle_event = on_event};
  const int status = (*module)->run_shell(&shell, &host);
  commands::set_dialog_chooser({});
  if (status != 0) return support::fail("{}", run.failure.value_or("the desktop shell failed"));
  return ShellEnd::quit;
}

}  // namespace nimo_bridge
