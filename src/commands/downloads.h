#pragma once
// Model downloads: the bridge fetches a large file from a URL into a file on disk as a task of
// the runtime, and the web app follows, pauses, resumes and cancels it by its id.
//
// Every download lives in one registry of the whole process (created on first use, entries never
// removed). The task streams the body straight into the destination file, so memory use does not
// grow with the file; while a download is paused the task stops reading, which holds the
// transfer back at the server.
//
// What the registry reports is kept truthful for the web app: a download is "done" only after
// the whole body arrived and was written and synced, a failure stays "error" with its message,
// and once a task has ended its outcome is final (pause, resume and cancel then change nothing).
// A cancel is final at once: nothing the task meets afterwards makes it "done" or "error".
// Starting a download under an id that is already registered replaces the entry and stops the
// earlier task, which then reports nothing more.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "commands/error.h"
#include "state.h"

namespace nimo_bridge::commands {

/// The user agent of every download request.
inline constexpr const char* download_user_agent = "nimo-bridge/0.1";

/// `download_model_to_path` (alias `download_model`), args `DownloadArgs`: registers the
/// download, creates the destination's missing folders and starts the task on the caller's
/// executor. {"id", "ok": true} at once; 400 on bad arguments, 500 when the folders cannot be
/// created (nothing is registered then). Never suspends.
[[nodiscard]] boost::asio::awaitable<CommandResult> download_model_to_path(
    nlohmann::json args, std::shared_ptr<AppState> state);

/// The work of `download_model_to_path`, with the task started on `executor`.
[[nodiscard]] CommandResult start_download(const nlohmann::json& args,
                                           const boost::asio::any_io_executor& executor);

/// Every download as one object keyed by id, each {"bytes", "error" (null when none), "id",
/// "path", "speed_bps", "status", "total", "url"}; {} when there are none.
[[nodiscard]] CommandResult download_progress(const nlohmann::json& args);

/// Args `IdArgs`; {"ok": true}, 404 "no download {id}" for an id that is not registered.
/// Pausing holds the task at its next piece with the connection open; resuming lets the same
/// task go on in the same connection and file.
[[nodiscard]] CommandResult pause_download(const nlohmann::json& args);
[[nodiscard]] CommandResult resume_download(const nlohmann::json& args);
/// Ends the transfer at once, whatever it waits for (a response head, a stalled body, the body's
/// end), and closes its connection; a paused task stops at its next pause check. The status is
/// "cancelled" from then on. The partly written file stays on disk as it is; none is made when
/// the response had not begun.
[[nodiscard]] CommandResult cancel_download(const nlohmann::json& args);

}  // namespace nimo_bridge::commands
