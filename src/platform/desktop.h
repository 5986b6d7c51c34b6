#pragma once
// What the bridge's shell logic and the desktop module share about the tray and the event loop:
// plain types, no window system.

#include <string>

namespace platform::desktop {

struct MenuItem {
  enum class Kind {
    text,  // a label; when enabled, choosing it posts its id as a menu event
    separator,
    quit,  // the standard Quit item: choosing it ends the event loop
  };
  Kind kind = Kind::text;
  std::string label;
  bool enabled = true;
};

/// The application's name as the system reports it: the program's name.
[[nodiscard]] std::string application_name();

enum class LoopEvent {
  close_requested,  // the user pressed a window's close button
  menu_chosen,      // menu events wait in the channel
};

}  // namespace platform::desktop
