// The desktop module's one entry: the interface table of platform/desktop_interface.h over the
// GTK window system. Nothing else of this shared object is visible to the bridge.

#include <exception>
#include <string>
#include <vector>

#include "platform/desktop_interface.h"
#include "platform/desktop_module/clipboard_gtk.h"
#include "platform/desktop_module/desktop_gtk.h"
#include "platform/desktop_module/dialogs_gtk.h"

namespace {

namespace desktop = platform::desktop;
namespace dialogs = platform::dialogs;
namespace api = desktop_interface;

// The shell's window, for the operations the event handler may call; main thread only.
desktop::WindowHandle& shell_window() {
  // Set by run_shell_or_throw before the loop runs. hide_window and show_and_focus_window
  // dereference it, so they may only be called once it holds the window, as they are from the
  // event handler.
  static desktop::WindowHandle window;
  return window;
}

void hide_window() { desktop::hide_window(*shell_window()); }

void show_and_focus_window() { desktop::present_window(*shell_window()); }

// Returns a pointer into a static string, which the next call overwrites, so it is valid only
// until then. Null means no menu event is queued.
const char* next_menu_event() {
  static std::string current;
  auto event = desktop::try_next_menu_event();
  if (!event) return nullptr;
  current = std::move(*event);
  return current.c_str();
}

// Handed to host.handle_event with each event, so the host can act on the window and drain menu
// events from inside the handler.
constexpr api::WindowOps window_ops{
    .hide_window = hide_window,
    .show_and_focus_window = show_and_focus_window,
    .next_menu_event = next_menu_event,
};

// Any value other than separator or quit becomes a text item, so an unknown kind still shows its
// label.
desktop::MenuItem::Kind item_kind(std::uint32_t kind) {
  switch (kind) {
    case api::item_separator:
      return desktop::MenuItem::Kind::separator;
    case api::item_quit:
      return desktop::MenuItem::Kind::quit;
    default:
      return desktop::MenuItem::Kind::text;
  }
}

// Copies the host's C array into owned items. A null label becomes empty, and any non-zero enabled
// value counts as true. For example, item_count 0 gives an empty vector, and the menu has no
// items.
std::vector<desktop::MenuItem> menu_items(const api::Shell& shell) {
  std::vector<desktop::MenuItem> items;
  items.reserve(shell.item_count);
  for (std::size_t i = 0; i < shell.item_count; ++i) {
    const api::MenuItem& item = shell.items[i];
    items.push_back({.kind = item_kind(item.kind),
                     .label = item.label ? item.label : "",
                     .enabled = item.enabled != 0});
  }
  return items;
}

// A tray failure is reported through tray_failed and is not fatal: the shell goes on without a
// tray.
void build_tray(const api::Shell& shell, const api::Host& host) {
  auto built = desktop::create_tray(
      {.id = shell.tray_id, .title = shell.tray_title, .tooltip = shell.tray_tooltip},
      menu_items(shell));
  if (!built) {
    host.tray_failed(host.context, built.error().message.c_str());
    return;
  }
  // The tray lives as long as the loop, which is the rest of the process's life.
  static desktop::TrayHandle tray;
  tray = std::move(built->tray);
  // These pointers point into built->item_ids, which lives only until this function returns, so
  // they are valid only during the tray_built call.
  std::vector<const char*> ids;
  ids.reserve(built->item_ids.size());
  for (const auto& id : built->item_ids) ids.push_back(id.c_str());
  host.tray_built(host.context, ids.data(), ids.size());
}

// The order is required. init must succeed before a window exists, and the window must exist
// before the web view goes into it and before the handler's window operations can reach it.
// loop_starting comes just before the loop blocks. Each failure is reported once through
// host.failed and returns 1; the function returns 0 after the loop ends through Quit.
int run_shell_or_throw(const api::Shell& shell, const api::Host& host) {
  auto fail = [&host](const support::Error& error) {
    host.failed(host.context, error.message.c_str());
    return 1;
  };
  if (auto ready = desktop::init(); !ready) return fail(ready.error());
  auto window = desktop::create_window({.title = shell.window_title,
                                        .width = shell.width,
                                        .height = shell.height,
                                        .min_width = shell.min_width,
                                        .min_height = shell.min_height});
  if (!window) return fail(window.error());
  shell_window() = *window;
  auto web_view = desktop::create_web_view(
      **window,
      {.url = shell.url,
       .init_scripts = {shell.init_script},
       .proxy = shell.direct_proxy ? desktop::WebProxy::direct : desktop::WebProxy::system});
  if (!web_view) return fail(web_view.error());
  build_tray(shell, host);

  host.loop_starting(host.context);
  // Translates each loop event to the interface's constant: close_requested becomes
  // event_close_requested, and anything else becomes event_menu_chosen.
  desktop::run_event_loop([&host](desktop::LoopEvent event) {
    host.handle_event(host.context,
                      event == desktop::LoopEvent::close_requested ? api::event_close_requested
                                                                   : api::event_menu_chosen,
                      &window_ops);
  });
  return 0;
}

// No exception may cross the table into the bridge, so any std::exception from setup or from the
// loop becomes a failed call and returns 1.
int run_shell(const api::Shell* shell, const api::Host* host) {
  try {
    return run_shell_or_throw(*shell, *host);
  } catch (const std::exception& e) {
    host->failed(host->context, e.what());
    return 1;
  }
}

dialogs::DialogKind dialog_kind(std::uint32_t kind) {
  switch (kind) {
    case api::dialog_pick_folder:
      return dialogs::DialogKind::pick_folder;
    case api::dialog_save_file:
      return dialogs::DialogKind::save_file;
    default:
      return dialogs::DialogKind::pick_file;
  }
}

// Optional fields stay unset when their pointer is null, so the panel falls back to its defaults.
// Each filter's extension array is copied into owned strings.
dialogs::DialogDescription dialog_description(const api::Dialog& dialog) {
  dialogs::DialogDescription description;
  for (std::size_t i = 0; i < dialog.filter_count; ++i) {
    const api::FileFilter& filter = dialog.filters[i];
    description.filters.push_back(
        {.label = filter.label,
         .extensions = {filter.extensions, filter.extensions + filter.extension_count}});
  }
  if (dialog.file_name) description.file_name = dialog.file_name;
  if (dialog.start_folder) description.start_folder = dialog.start_folder;
  if (dialog.title) description.title = dialog.title;
  return description;
}

// Adapts the host's C callback and context to DialogDone. A chosen path is passed as a C string
// that is valid only during the call; no answer, as on cancel, is passed as null.
struct AnswerHost {
  api::DialogDone done;
  void* context;
  void operator()(const dialogs::DialogAnswer& answer) const {
    done(context, answer ? answer->c_str() : nullptr);
  }
};

// The panel is only queued here, so done runs later on the main thread. The catch below handles a
// throw before that point.
void show_dialog(const api::Dialog* dialog, api::DialogDone done, void* context) {
  try {
    dialogs::show_native_dialog(dialog_kind(dialog->kind), dialog_description(*dialog),
                                AnswerHost{done, context});
  } catch (const std::exception&) {
    done(context, nullptr);  // out of memory before the panel was queued: as if cancelled
  }
}

// Exceptions are swallowed, since none may cross the table into the bridge.
void copy_text(const char* text, std::size_t size) {
  try {
    platform::copy_to_clipboard(std::string_view(text, size));
  } catch (const std::exception&) {
    // The clipboard keeps what it held, as when the window system refuses the text.
  }
}

// The version in the file, read by the bridge before it loads the module.
[[gnu::used,
  gnu::section(".note.nimo_bridge.interface")]] alignas(4) const api::VersionNote version_note{};

// Its version field lets the bridge check the table after loading, in addition to the note it
// reads before loading.
constexpr api::Module module_table{
    .version = api::version,
    .run_shell = run_shell,
    .show_dialog = show_dialog,
    .copy_text = copy_text,
};

}  // namespace

// The only exported symbol. extern "C" keeps the name unmangled so the bridge can look it up, and
// the table's static storage keeps the pointer valid while the module is loaded.
extern "C" __attribute__((visibility("default"))) const desktop_interface::Module*
nimo_bridge_desktop_module() {
  return &module_table;
}
