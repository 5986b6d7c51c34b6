/*
 * Maps each command name to its handler and runs it in the way its kind needs. Each table row
 * pairs a name with one variant alternative, and dispatch_command scans the rows in order, taking
 * the first row whose name matches. Sync and starting commands go to the blocking pool through
 * run_blocking. Inline commands run directly in the coroutine, and async commands are awaited in
 * place. Stoppable sync commands first wait in the programs lane, while walks wait in the shared
 * lane with a deadline taken from their row. An unknown name gives not_implemented.
 */
#include "commands/dispatch.h"

#include "commands/bg_tasks.h"
#include "commands/comfyui.h"
#include "commands/comfyui_install.h"
#include "commands/dialogs.h"
#include "commands/downloads.h"
#include "commands/draw_things.h"
#include "commands/filesystem.h"
#include "commands/lmstudio.h"
#include "commands/mlx.h"
#include "commands/ollama.h"
#include "commands/onboarding.h"
#include "commands/python.h"
#include "commands/repo_map.h"
#include "commands/search.h"
#include "commands/setup_profile.h"
#include "commands/shell.h"
#include "commands/system.h"
#include "commands/video.h"
#include "commands/voice.h"
#include "support/blocking.h"
#include "support/walk_lane.h"

namespace nimo_bridge::commands {

namespace {

// Commands that need nothing of the shared state.
template <CommandResult (*F)(const nlohmann::json&)>
CommandResult stateless(const nlohmann::json& args, AppState&) {
  // Adapts a state-free function to the SyncCommand signature by ignoring the state.
  return F(args);
}

// Several names share one function (file_read and fs_read, download_model and
// download_model_to_path). A row's third field, the turn limit, is given here only for fs_search.
const CommandRow table[] = {
    {"system_info", SyncCommand{system_info}},
    {"process_list", SyncCommand{process_list}},
    {"get_current_time", SyncCommand{get_current_time}},
    {"is_onboarding_done", InlineCommand{is_onboarding_done}},
    {"set_onboarding_done", SyncCommand{set_onboarding_done}},
    {"get_ollama_host", InlineCommand{get_ollama_host}},
    {"set_ollama_host", SyncCommand{set_ollama_host}},
    {"bridge_identity", SyncCommand{bridge_identity}},
    {"setup_profile", SyncCommand{setup_profile}},
    {"draw_things_status", SyncCommand{draw_things_status}},
    {"open_draw_things_appstore", SyncCommand{open_draw_things_appstore}},
    {"open_draw_things_pointer", SyncCommand{open_draw_things_appstore}},
    {"mlx_status", SyncCommand{mlx_status}},
    {"install_mlx_diffusion", StartingCommand{install_mlx_diffusion}},
    {"install_mlx_diffusion_status", SyncCommand{install_mlx_diffusion_status}},
    {"mlx_start", SyncCommand{mlx_start}},
    {"mlx_generate", AsyncCommand{mlx_generate}},
    {"exit_app", SyncCommand{exit_app}},
    {"fs_read", SyncCommand{stateless<fs_read>}},
    {"file_read", SyncCommand{stateless<fs_read>}},
    {"fs_write", SyncCommand{stateless<fs_write>}},
    {"file_write", SyncCommand{stateless<fs_write>}},
    {"fs_list", SyncCommand{stateless<fs_list>}},
    {"fs_search", StoppablePrewrittenCommand{fs_search_prewritten}, search_time_limit},
    {"fs_info", SyncCommand{stateless<fs_info>}},
    {"pick_folder", AsyncCommand{&pick_folder}},
    {"pick_file", AsyncCommand{&pick_file}},
    {"save_text_file_dialog", AsyncCommand{&save_text_file_dialog}},
    {"save_binary_file_dialog", AsyncCommand{&save_binary_file_dialog}},
    {"shell_execute", AsyncCommand{run_shell_command}},
    {"execute_code", AsyncCommand{run_shell_command}},
    {"repo_map", StoppableAsyncCommand{repo_map}},
    {"shell_task_start", SyncCommand{stateless<shell_task_start>}},
    {"shell_task_status", SyncCommand{stateless<shell_task_status>}},
    {"shell_task_kill", SyncCommand{stateless<shell_task_kill>}},
    {"shell_task_list", SyncCommand{stateless<shell_task_list>}},
    {"python_check", SyncCommand{python_check}},
    {"install_python", StartingCommand{install_python}},
    {"install_python_status", SyncCommand{install_python_status}},
    {"comfyui_status", AsyncCommand{comfyui_status}},
    {"find_comfyui", SyncCommand{find_comfyui}},
    {"set_comfyui_path", SyncCommand{set_comfyui_path}},
    {"set_comfyui_host", SyncCommand{set_comfyui_host}},
    {"set_comfyui_port", SyncCommand{set_comfyui_port}},
    {"start_comfyui", SyncCommand{start_comfyui}},
    {"stop_comfyui", SyncCommand{stop_comfyui}},
    {"install_comfyui", StartingCommand{install_comfyui}},
    {"install_comfyui_status", SyncCommand{install_comfyui_status}},
    {"install_custom_node", StoppableSyncCommand{install_custom_node}},
    {"lmstudio_server_status", AsyncCommand{lmstudio_server_status}},
    {"start_lmstudio_server", StoppableSyncCommand{start_lmstudio_server}},
    {"stop_lmstudio_server", SyncCommand{stop_lmstudio_server}},
    {"install_lmstudio", StartingCommand{install_lmstudio}},
    {"install_lmstudio_status", SyncCommand{install_lmstudio_status}},
    {"lmstudio_list_loaded", AsyncCommand{lmstudio_list_loaded}},
    {"lmstudio_load_model", StoppableSyncCommand{lmstudio_load_model}},
    {"lmstudio_unload_model", StoppableSyncCommand{lmstudio_unload_model}},
    {"searxng_status", AsyncCommand{searxng_status}},
    {"install_searxng", StartingCommand{install_searxng}},
    {"install_searxng_status", SyncCommand{install_searxng_status}},
    {"web_search", AsyncCommand{web_search}},
    {"search_status", AsyncCommand{searxng_status}},
    {"cancel_model_pull", SyncCommand{cancel_model_pull}},
    {"list_running_models", SyncCommand{list_running_models}},
    {"register_pull", SyncCommand{register_pull}},
    {"ollama_search", AsyncCommand{ollama_search}},
    {"install_ollama", StartingCommand{install_ollama}},
    {"install_ollama_status", SyncCommand{install_ollama_status}},
    {"download_model_to_path", AsyncCommand{download_model_to_path}},
    {"download_model", AsyncCommand{download_model_to_path}},
    {"download_progress", InlineCommand{stateless<download_progress>}},
    {"pause_download", SyncCommand{stateless<pause_download>}},
    {"resume_download", SyncCommand{stateless<resume_download>}},
    {"cancel_download", SyncCommand{stateless<cancel_download>}},
    {"whisper_status", SyncCommand{whisper_status}},
    {"transcribe", StoppableSyncCommand{transcribe}},
    {"video_status", SyncCommand{video_status}},
    {"video_list_models", SyncCommand{video_list_models}},
    {"video_install_mlx", StartingCommand{video_install_mlx}},
    {"video_install_mlx_status", SyncCommand{video_install_mlx_status}},
    {"video_install_model", StartingCommand{video_install_model}},
    {"video_install_model_status", SyncCommand{video_install_model_status}},
    {"video_generate", StartingCommand{video_generate}},
    {"video_progress", SyncCommand{video_progress}},
    {"video_cancel", SyncCommand{video_cancel}},
};

// Built outside the coroutine: GCC 12 mishandles capturing lambdas made inside one.
auto sync_job(SyncCommand command, nlohmann::json args, std::shared_ptr<AppState> state) {
  // Captures by value, so the job owns args and the shared_ptr keeps AppState alive on the
  // blocking thread for as long as it runs.
  return
      [command, args = std::move(args), state = std::move(state)] { return command(args, *state); };
}
auto starting_job(StartingCommand command, nlohmann::json args, std::shared_ptr<AppState> state) {
  // Passes the shared_ptr itself rather than a reference, because a starting command may launch a
  // thread that outlives this request.
  return
      [command, args = std::move(args), state = std::move(state)] { return command(args, state); };
}
auto stoppable_job(StoppableSyncCommand command, nlohmann::json args,
                   std::shared_ptr<AppState> state, std::stop_token client_gone) {
  return [command, args = std::move(args), state = std::move(state),
          client_gone = std::move(client_gone)] { return command(args, *state, client_gone); };
}
auto prewritten_job(StoppablePrewrittenCommand command, nlohmann::json args,
                    std::shared_ptr<AppState> state, std::stop_token client_gone,
                    std::chrono::steady_clock::time_point arrived) {
  return [command, args = std::move(args), state = std::move(state),
          client_gone = std::move(client_gone),
          arrived] { return command(args, *state, client_gone, arrived); };
}

// When a walk stops waiting for its turn: its time limit after its arrival.
std::chrono::steady_clock::time_point turn_deadline(std::chrono::steady_clock::time_point arrived,
                                                    std::chrono::steady_clock::duration limit) {
  // Clamps instead of overflowing: with a limit of duration::max(), arrived + limit would pass
  // time_point::max(), so the deadline becomes max(), meaning no limit.
  if (limit >= std::chrono::steady_clock::time_point::max() - arrived)
    return std::chrono::steady_clock::time_point::max();
  return arrived + limit;
}

// Only the commands that can stop early set the connection watching its client.
using support::http::client_gone;

}  // namespace

boost::asio::awaitable<DispatchResult> dispatch_command(std::string name, nlohmann::json args,
                                                        std::shared_ptr<AppState> state,
                                                        support::http::ClientPresence* client) {
  // Taken before any lane wait, so a walk's time limit also counts the time it spends waiting for
  // its turn.
  const auto arrived = std::chrono::steady_clock::now();
  for (const auto& row : table) {
    if (row.name != name) continue;
    if (auto* sync = std::get_if<SyncCommand>(&row.run))
      co_return co_await support::run_blocking(sync_job(*sync, std::move(args), state));
    // Runs on the dispatching coroutine's thread without a hop to the blocking pool, so the
    // command's work happens while the connection's coroutine waits.
    if (auto* here = std::get_if<InlineCommand>(&row.run)) co_return here->run(args, *state);
    if (auto* starting = std::get_if<StartingCommand>(&row.run))
      co_return co_await support::run_blocking(starting_job(*starting, std::move(args), state));
    if (std::holds_alternative<AsyncCommand>(row.run))
      co_return co_await std::get<AsyncCommand>(row.run)(std::move(args), std::move(state));
    if (auto* child = std::get_if<StoppableSyncCommand>(&row.run)) {
      // It waits for its turn as a walk does, in the lane of its own kind; one whose client
      // has gone while it waited starts no program.
      std::stop_token gone = client_gone(client);
      // No deadline: the wait ends only with a free slot or a departed client. turn stays in scope
      // while the job below runs, so the slot is held for the whole program.
      support::WalkLane::Slot turn = co_await support::WalkLane::programs().take(
          std::chrono::steady_clock::time_point::max(), gone);
      co_return co_await support::run_blocking(
          stoppable_job(*child, std::move(args), state, std::move(gone)));
    }
    // A walk: it waits for its turn, holding no thread. One that gives up waiting still runs,
    // to answer that its client has gone or its time is up; it finds that out at once.
    std::stop_token gone = client_gone(client);
    // The deadline is the row's turn_limit after arrival, clamped by turn_deadline.
    support::WalkLane::Slot turn =
        co_await support::WalkLane::shared().take(turn_deadline(arrived, row.turn_limit), gone);
    // The prewritten walk also receives the arrival time, so it can measure its own limit from the
    // same moment.
    if (auto* walk = std::get_if<StoppablePrewrittenCommand>(&row.run))
      co_return co_await support::run_blocking(
          prewritten_job(*walk, std::move(args), state, std::move(gone), arrived));
    // Every other alternative has returned above, so the row's remaining kind is
    // StoppableAsyncCommand; it also runs while holding the shared-lane slot.
    co_return co_await std::get<StoppableAsyncCommand>(row.run)(std::move(args), std::move(state),
                                                                std::move(gone));
  }
  // Reached only when no row carries this name.
  co_return std::unexpected(not_implemented_json(name));
}

}  // namespace nimo_bridge::commands
