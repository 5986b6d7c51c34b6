#pragma once
// Native open and save panels: GtkFileChooserNative, shown on the GTK main thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::dialogs {

enum class DialogKind { pick_folder, pick_file, save_file };

struct FileFilter {
  std::string label;
  /// Without the dot; a filter without extensions matches every file.
  std::vector<std::string> extensions;
};

struct DialogDescription {
  /// In the order added; the first is selected.
  std::vector<FileFilter> filters;
  std::optional<std::string> file_name;  // the save panel's preset name
  std::optional<std::filesystem::path> start_folder;
  std::optional<std::string> title;  // none: the panel's default for its kind
};

/// The chosen path, or none when the user cancelled.
using DialogAnswer = std::optional<std::filesystem::path>;
using DialogDone = std::function<void(DialogAnswer)>;

/// Shows the panel, modal for the bridge's visible window when there is one, and calls `done`
/// once on the GTK main thread when the user closes it. Callable from any thread; needs the GTK
/// main loop running (platform::desktop::run_event_loop).
void show_native_dialog(DialogKind kind, DialogDescription description, DialogDone done);

}  // namespace platform::dialogs
