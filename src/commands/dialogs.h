#pragma once
// The native file dialog commands: pick a folder, pick a file, save text or bytes where the user
// chooses. Each command suspends until the user closes the panel; no thread waits meanwhile.
//
// The panels come from a chooser that the desktop shell installs once its event loop is about
// to run. Without one (headless, or no display) the commands answer 500, after their argument
// errors.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "commands/error.h"
#include "platform/dialogs.h"
#include "state.h"

namespace nimo_bridge::commands {

/// Shows one panel and calls its DialogDone exactly once, from any thread, with the answer.
using DialogChooser =
    std::function<void(platform::dialogs::DialogKind, platform::dialogs::DialogDescription,
                       platform::dialogs::DialogDone)>;

/// Installs the chooser the commands use from now on; an empty one means no desktop shell.
void set_dialog_chooser(DialogChooser chooser);

/// The 500 message of a dialog command while no chooser is installed.
inline constexpr std::string_view no_desktop_shell_message =
    "native file dialogs need the desktop shell, which is not running "
    "(NIMO_BRIDGE_NO_WINDOW is set or no display could be opened)";

/// The string items of a JSON array, in order, as owned texts; other items (and a value that is
/// not an array) give nothing.
[[nodiscard]] std::vector<std::string> json_string_items(const nlohmann::json& array);

/// "{} file" with the extension in full Unicode upper case ("md" gives "MD file").
[[nodiscard]] std::string extension_label(std::string_view extension);

/// The open panel's description for pick_file's raw arguments: one filter per entry of
/// `filters` with a string `name` and an array `extensions`; other entries are skipped.
[[nodiscard]] platform::dialogs::DialogDescription pick_file_description(
    const nlohmann::json& args);

/// {"path": …} or null.
[[nodiscard]] boost::asio::awaitable<CommandResult> pick_folder(nlohmann::json args,
                                                                std::shared_ptr<AppState> state);
/// {"path": …} or null.
[[nodiscard]] boost::asio::awaitable<CommandResult> pick_file(nlohmann::json args,
                                                              std::shared_ptr<AppState> state);
/// SaveTextArgs: writes `content` to the chosen path; {"path": …} or null.
[[nodiscard]] boost::asio::awaitable<CommandResult> save_text_file_dialog(
    nlohmann::json args, std::shared_ptr<AppState> state);
/// SaveBinaryArgs: writes `bytes` to the chosen path; {"path": …} or null.
[[nodiscard]] boost::asio::awaitable<CommandResult> save_binary_file_dialog(
    nlohmann::json args, std::shared_ptr<AppState> state);

}  // namespace nimo_bridge::commands
