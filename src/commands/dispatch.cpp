#include "commands/dispatch.h"

#include "commands/filesystem.h"
#include "support/blocking.h"

namespace nimo_bridge::commands {

namespace {

// Commands that need nothing of the shared state.
template <CommandResult (*F)(const nlohmann::json&)>
CommandResult stateless(const nlohmann::json& args, AppState&) {
  return F(args);
}

constexpr std::monostate later{};

const CommandRow table[] = {
    {"system_info", later},
    {"process_list", later},
    {"get_current_time", later},
    {"is_onboarding_done", later},
    {"set_onboarding_done", later},
    {"get_ollama_host", later},
    {"set_ollama_host", later},
    {"bridge_identity", later},
    {"setup_profile", later},
    {"draw_things_status", later},
    {"open_draw_things_appstore", later},
    {"open_draw_things_pointer", later},
    {"mlx_status", later},
    {"install_mlx_diffusion", later},
    {"install_mlx_diffusion_status", later},
    {"mlx_start", later},
    {"mlx_generate", later},
    {"exit_app", later},
    {"fs_read", SyncCommand{stateless<fs_read>}},
    {"file_read", SyncCommand{stateless<fs_read>}},
    {"fs_write", SyncCommand{stateless<fs_write>}},
    {"file_write", SyncCommand{stateless<fs_write>}},
    {"fs_list", SyncCommand{stateless<fs_list>}},
    {"fs_search", SyncCommand{stateless<fs_search>}},
    {"fs_info", SyncCommand{stateless<fs_info>}},
    {"pick_folder", later},
    {"pick_file", later},
    {"save_text_file_dialog", later},
    {"save_binary_file_dialog", later},
    {"shell_execute", later},
    {"execute_code", later},
    {"repo_map", later},
    {"shell_task_start", later},
    {"shell_task_status", later},
    {"shell_task_kill", later},
    {"shell_task_list", later},
    {"python_check", later},
    {"install_python", later},
    {"install_python_status", later},
    {"comfyui_status", later},
    {"find_comfyui", later},
    {"set_comfyui_path", later},
    {"set_comfyui_host", later},
    {"set_comfyui_port", later},
    {"start_comfyui", later},
    {"stop_comfyui", later},
    {"install_comfyui", later},
    {"install_comfyui_status", later},
    {"install_custom_node", later},
    {"lmstudio_server_status", later},
    {"start_lmstudio_server", later},
    {"stop_lmstudio_server", later},
    {"install_lmstudio", later},
    {"install_lmstudio_status", later},
    {"lmstudio_list_loaded", later},
    {"lmstudio_load_model", later},
    {"lmstudio_unload_model", later},
    {"searxng_status", later},
    {"install_searxng", later},
    {"install_searxng_status", later},
    {"web_search", later},
    {"search_status", later},
    {"cancel_model_pull", later},
    {"list_running_models", later},
    {"register_pull", later},
    {"ollama_search", later},
    {"install_ollama", later},
    {"install_ollama_status", later},
    {"download_model_to_path", later},
    {"download_model", later},
    {"download_progress", later},
    {"pause_download", later},
    {"resume_download", later},
    {"cancel_download", later},
    {"whisper_status", later},
    {"transcribe", later},
    {"video_status", later},
    {"video_list_models", later},
    {"video_install_mlx", later},
    {"video_install_mlx_status", later},
    {"video_install_model", later},
    {"video_install_model_status", later},
    {"video_generate", later},
    {"video_progress", later},
    {"video_cancel", later},
};

static_assert(std::size(table) == 85);

// Built outside the coroutine: GCC 12 mishandles capturing lambdas made inside one.
auto sync_job(SyncCommand command, nlohmann::json args, std::shared_ptr<AppState> state) {
  return [command, args = std::move(args), state = std::move(state)] { return command(args, *state); };
}

}  // namespace

std::span<const CommandRow> command_table() { return table; }

boost::asio::awaitable<CommandResult> dispatch_command(std::string name, nlohmann::json args,
                                                       std::shared_ptr<AppState> state) {
  for (const auto& row : table) {
    if (row.name != name) continue;
    if (auto* sync = std::get_if<SyncCommand>(&row.run)) {
      co_return co_await support::run_blocking(sync_job(*sync, std::move(args), state));
    }
    if (auto* async = std::get_if<AsyncCommand>(&row.run))
      co_return co_await (*async)(std::move(args), std::move(state));
    break;
  }
  co_return std::unexpected(not_implemented_json(name));
}

}  // namespace nimo_bridge::commands
