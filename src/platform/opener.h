#pragma once
// Opening a location (a URL or a path) with the desktop's default handler.

#include <string>

namespace platform {

/// Starts `xdg-open` (looked up on PATH) with `target` as its one argument and its standard
/// streams on /dev/null, and returns without waiting: in its generic mode `xdg-open` runs the
/// browser or file manager in the foreground, and the caller (the GTK main thread) must not
/// stall until that program quits. The process-wide reaper collects it whenever it ends. Its
/// exit status and any failure to start it are ignored: the caller relies on nothing it does.
void open_location(const std::string& target);

}  // namespace platform
