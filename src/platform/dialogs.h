#pragma once
// Native open and save panels, as the dialog commands describe them. The desktop module shows
// them (platform/desktop_module/dialogs_gtk.h); the bridge reaches it through the module's
// interface.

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

}  // namespace platform::dialogs
