#pragma once
// The bridge's side of the desktop module (platform/desktop_interface.h): finding and loading
// it, and the native panels reached through it.

#include <filesystem>

#include "platform/desktop_interface.h"
#include "platform/dialogs.h"
#include "support/result.h"

namespace platform::desktop {

/// Where the module is looked for: beside the running executable.
[[nodiscard]] support::Result<std::filesystem::path> module_path();

/// Whether a display that the environment names answers, asked as GTK asks when it starts: the
/// Wayland compositor of WAYLAND_DISPLAY (or "wayland-0") in XDG_RUNTIME_DIR, then the X server
/// of DISPLAY with the session's authority (GDK_BACKEND, when set, keeps to the backends it
/// names). Each is asked through its own client library, loaded for the question and unloaded
/// after it, so that a bridge whose display is gone never maps the window system. Fails with
/// "cannot open display: {}" (DISPLAY, or "(none)") when none answers; succeeds without asking
/// when the client libraries are not there or GDK_BACKEND names neither, and the module finds out.
[[nodiscard]] support::Result<void> probe_display();

/// Loads the module from module_path() and checks its version, first in the note of its file
/// (before the loader maps it and the libraries it needs), then in its table. The error names
/// what is wrong: the module missing, cut short or built for another machine, a library it needs
/// (as the loader reports it), its entry, or the version it was built for. The module stays
/// loaded until the process ends.
[[nodiscard]] support::Result<const desktop_interface::Module*> load_module();

/// Shows a panel through the module; `done` is called once, on the main thread.
void show_dialog(const desktop_interface::Module& module, dialogs::DialogKind kind,
                 dialogs::DialogDescription description, dialogs::DialogDone done);

}  // namespace platform::desktop
