#pragma once
// Opening a location (a URL or a path) with the desktop's default handler.

#include <string>

namespace platform {

/// Runs `xdg-open` (looked up on PATH) with `target` as its one argument, its standard streams
/// on /dev/null, and waits for it to exit. Its exit status and any failure to start it are
/// ignored: the caller relies on nothing it does.
void open_location_and_wait(const std::string& target);

}  // namespace platform
