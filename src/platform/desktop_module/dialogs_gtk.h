#pragma once
// Native open and save panels: GtkFileChooserNative, shown on the GTK main thread.

#include "platform/dialogs.h"

namespace platform::dialogs {

/// Shows the panel, modal for the bridge's visible window when there is one, and calls `done`
/// once on the GTK main thread when the user closes it. Callable from any thread; needs the GTK
/// main loop running (platform::desktop::run_event_loop).
void show_native_dialog(DialogKind kind, DialogDescription description, DialogDone done);

}  // namespace platform::dialogs
