#pragma once
// The interface between the bridge and its desktop module: the window, web view, tray, native
// file panels and clipboard, built against GTK 3, WebKitGTK and AppIndicator into a shared object
// of their own that the bridge loads at run time only when it shows a window. A bridge without a
// display, or without those libraries, then never maps them.
//
// Plain data and function pointers only, so that the two sides never share a C++ object, an
// allocator or an exception. Texts are NUL-terminated UTF-8, owned by the side that passes them
// and valid for the duration of the call. The module's one exported function returns its table;
// the bridge refuses a table whose version is not its own, and reads the version first from a
// note in the module's file (VersionNote), so that a module of another version is refused before
// the loader maps it and the libraries it needs.

#include <cstddef>
#include <cstdint>

namespace desktop_interface {

/// Raised with every change to any structure or function below.
inline constexpr std::uint32_t version = 2;

/// The file name of the module, in the folder of the bridge's executable.
inline constexpr const char* module_file_name = "nimo-bridge-desktop.so";

/// The module's exported function (extern "C").
inline constexpr const char* entry_name = "nimo_bridge_desktop_module";

/// The owner and type of the note that records the module's version in its file.
inline constexpr const char* note_owner = "nimo-bridge";
inline constexpr std::uint32_t note_type = 1;

/// The note as it lies in the module's file: an ELF note (three 32-bit words, the owner's name
/// with its NUL padded to four bytes, the descriptor) whose descriptor is `version` in the
/// machine's byte order. The module defines one in a section whose name begins with ".note.",
/// which the linker puts in the file's note segment, aligned to four bytes (alignas(4): the
/// compiler aligns an object of this size to 16, which readers of notes do not expect).
struct VersionNote {
  std::uint32_t name_size = 12;  // note_owner and its NUL
  std::uint32_t descriptor_size = sizeof(std::uint32_t);
  std::uint32_t type = note_type;
  char name[12] = "nimo-bridge";
  std::uint32_t version = desktop_interface::version;
};

enum ItemKind : std::uint32_t {
  item_text = 0,  // a label; when enabled, choosing it posts its id as a menu event
  item_separator = 1,
  item_quit = 2,  // the standard Quit item: choosing it ends the event loop
};

struct MenuItem {
  std::uint32_t kind;
  const char* label;
  std::uint32_t enabled;  // 0 or 1
};

/// What the shell shows: the window with its web view, and the tray with its menu.
struct Shell {
  const char* window_title;
  std::int32_t width;  // inner size, logical pixels
  std::int32_t height;
  std::int32_t min_width;
  std::int32_t min_height;
  const char* url;             // the web view's start address
  const char* init_script;     // run in the top frame before the page's own scripts, on every load
  std::uint32_t direct_proxy;  // 1: every load connects directly, whatever the environment says
  const char* tray_id;
  const char* tray_title;  // the label the item shows beside its icon, where the host shows labels
  const char* tray_tooltip;  // what tray hosts show on hover
  const MenuItem* items;
  std::size_t item_count;
};

enum Event : std::uint32_t {
  event_close_requested = 0,  // the user pressed the window's close button
  event_menu_chosen = 1,      // menu events wait in the channel
};

/// What the module lets the bridge's event handler do; called on the main thread, during
/// Host::handle_event only.
struct WindowOps {
  void (*hide_window)();
  /// Makes the window visible, restores it when it is minimised, and brings it to the front.
  void (*show_and_focus_window)();
  /// The next chosen item's id, or null when none waits; the text is valid until the next call.
  const char* (*next_menu_event)();
};

/// The bridge's side. The module calls each function on the main thread, inside run_shell.
struct Host {
  void* context;
  /// The window or the web view could not be built; run_shell returns non-zero after this.
  void (*failed)(void* context, const char* message);
  /// The tray could not be built; the shell goes on without it.
  void (*tray_failed)(void* context, const char* message);
  /// The tray is built: the id of each item, in the order of Shell::items.
  void (*tray_built)(void* context, const char* const* item_ids, std::size_t count);
  /// Everything is built and the event loop is about to run: panels can be shown from now on.
  void (*loop_starting)(void* context);
  void (*handle_event)(void* context, std::uint32_t event, const WindowOps* ops);
};

enum DialogKind : std::uint32_t {
  dialog_pick_folder = 0,
  dialog_pick_file = 1,
  dialog_save_file = 2,
};

struct FileFilter {
  const char* label;
  const char* const* extensions;  // without the dot; none matches every file
  std::size_t extension_count;
};

struct Dialog {
  std::uint32_t kind;
  const FileFilter* filters;  // in order; the first is selected
  std::size_t filter_count;
  const char* file_name;     // the save panel's preset name, or null
  const char* start_folder;  // or null
  const char* title;         // null: the panel's default for its kind
};

/// Called once, on the main thread, when the user closes the panel: the chosen path, or null
/// when they cancelled.
using DialogDone = void (*)(void* context, const char* path);

struct Module {
  /// First, so that a table of any version can be read this far.
  std::uint32_t version;
  /// Runs the shell on the calling thread, which must be the process's main thread: opens the
  /// display, builds the window, the web view and the tray in that order, then runs the event
  /// loop until the Quit item ends it (0). Returns non-zero, after Host::failed, when there is no
  /// display or the window or the web view cannot be built.
  int (*run_shell)(const Shell* shell, const Host* host);
  /// Shows a panel, modal for the visible window; callable from any thread while the loop runs.
  /// Copies what it needs before it returns.
  void (*show_dialog)(const Dialog* dialog, DialogDone done, void* context);
  /// Puts the text on the clipboard and offers it to a clipboard manager; main thread only.
  void (*copy_text)(const char* text, std::size_t size);
};

using Entry = const Module* (*)();

}  // namespace desktop_interface
