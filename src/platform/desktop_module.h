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

/// Loads the module from module_path() and checks its version. The error names what is
/// missing: the module, a library it needs (as the loader reports it), its entry, or the
/// version it was built for. The module stays loaded until the process ends.
[[nodiscard]] support::Result<const desktop_interface::Module*> load_module();

/// Shows a panel through the module; `done` is called once, on the main thread.
void show_dialog(const desktop_interface::Module& module, dialogs::DialogKind kind,
                 dialogs::DialogDescription description, dialogs::DialogDone done);

}  // namespace platform::desktop
