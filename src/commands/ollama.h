#pragma once
// Ollama: the running models of the local server, the ids and cancellation marks of model pulls
// (the pulls themselves run between the web app and Ollama), a search of the public model
// library, and the installer (Homebrew first, the vendor's install script after it).

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "commands/error.h"
#include "state.h"

namespace nimo_bridge::commands {

/// {ok: true} when `id` was registered (its token is cancelled and the entry removed), else
/// {ok: false}; a second cancel of one id therefore answers false.
[[nodiscard]] CommandResult cancel_model_pull(const nlohmann::json& args, AppState& state);

/// {id, model, ollama_url}: records a fresh cancellation token under the given id, or under a
/// new 32-digit lower-case hexadecimal id. An entry already stored under that id is replaced
/// and its token dropped without being cancelled. The model is only echoed; "ollama_url" is
/// the Ollama base followed by "/api/pull".
[[nodiscard]] CommandResult register_pull(const nlohmann::json& args, AppState& state);

/// Ollama's own answer to GET {base}/api/ps, passed on unchanged whatever its status, when it
/// arrives within 3 s and parses as JSON; {"models": []} otherwise. It never fails, so a
/// stopped Ollama and one without loaded models answer alike.
[[nodiscard]] CommandResult list_running_models(const nlohmann::json& args, AppState& state);

/// {"models": [{"name": ...}, ...]}: the model names that the library's search page links to,
/// from the first 40 links only, each name once in the place of its first link. The query is
/// sent unchanged (not trimmed; an empty one is searched too). 500 "ollama search: {}" when
/// the request fails and "ollama search read: {}" when the body cannot be read; the status of
/// the answer plays no part.
[[nodiscard]] boost::asio::awaitable<CommandResult> ollama_search(nlohmann::json args,
                                                                  std::shared_ptr<AppState> state);

/// ollama_search against the library at `library_base` (scheme and host).
[[nodiscard]] boost::asio::awaitable<CommandResult> ollama_search_at(std::string library_base,
                                                                     nlohmann::json args);

/// {ok: true, status: "installing"} while an install runs; {ok: true, status: "complete"} when
/// "ollama" is already on PATH (the tracker completes with "Ollama already installed", earlier
/// log lines kept); otherwise it starts the installer thread and answers {ok: true, status:
/// "installing", hint: "brew install ollama"}. It takes the shared state because the installer
/// outlives the request.
[[nodiscard]] CommandResult install_ollama(const nlohmann::json& args,
                                           std::shared_ptr<AppState> state);

/// install_ollama's work. The test for a running install, the look on PATH and the start form
/// one step with respect to other calls, so two requests start at most one installer. When the
/// thread cannot be started the tracker ends in "error" at once.
[[nodiscard]] CommandResult start_ollama_install(std::shared_ptr<AppState> state);

/// The installer thread's body; it reports only through the `ollama_install` tracker.
/// With "brew" on PATH it runs "brew install ollama" (output discarded) and falls back to the
/// install script when brew exits with a failure. The install script is fetched over https only
/// (curl with --proto =https --tlsv1.2, failing on HTTP errors) into a private temporary
/// folder and run from there by sh, never piped into a shell; the folder is removed afterwards.
/// Its output goes to the tracker line by line.
void run_ollama_install(std::shared_ptr<AppState> state);

/// The install-status object of the `ollama_install` tracker.
[[nodiscard]] CommandResult install_ollama_status(const nlohmann::json& args, AppState& state);

}  // namespace nimo_bridge::commands
