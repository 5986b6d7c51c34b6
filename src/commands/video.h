#pragma once
// Local text- and image-to-video generation with the outside `mlx-video` Python package: the
// fixed model table, installing the package and the models into the user's Python, one
// generation at a time as a child whose output streams into `video_job`, polling and cancelling.
//
// Only a build for Apple silicon offers installs and generation; every other build answers
// those three commands with a 400, while the code behind them is still built (and tested).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/error.h"
#include "commands/process.h"
#include "state.h"

namespace nimo_bridge::commands {

struct VideoModel {
  std::string_view id;
  std::string_view name;
  std::string_view family;  // selects the generator module "mlx_video.{family}.generate"
  std::string_view repo;    // the model hub repository it downloads from
  std::string_view description;
  float sizeGB;
  std::uint32_t minRamGB;
  std::uint32_t defaultFrames;
};

/// Whether this build is for Apple silicon (fixed at compile time).
[[nodiscard]] bool built_for_apple_silicon();

/// Cache home (or ".") + "tavra/mlx-video"; a model's folder is this + its id.
[[nodiscard]] std::filesystem::path video_models_root();
[[nodiscard]] std::filesystem::path video_model_dir(std::string_view id);
/// Data home (or ".") + "tavra/videos": where generations write their ".mp4".
[[nodiscard]] std::filesystem::path video_outputs_root();
/// The table row of `id` (exact match), if any.
[[nodiscard]] const VideoModel* find_video_model(std::string_view id);
/// The model's folder exists, is a folder, can be listed and holds at least one entry.
[[nodiscard]] bool video_model_installed(std::string_view id);
/// `python -c "import mlx_video"` exits 0 (output discarded).
[[nodiscard]] bool mlx_video_importable(const std::string& python);
/// The "-n" value: fps (24 when absent, 0 counts as 1) × seconds, at least 1, capped at the
/// largest u32; the model's default without seconds.
[[nodiscard]] std::uint32_t video_frame_count(const VideoModel& model, std::optional<float> seconds,
                                              std::optional<std::uint32_t> fps);
/// `text` as a double-quoted Python string literal.
[[nodiscard]] std::string python_string_literal(std::string_view text);

[[nodiscard]] CommandResult video_status(const nlohmann::json& args, AppState& state);
[[nodiscard]] CommandResult video_list_models(const nlohmann::json& args, AppState& state);

/// The Apple-silicon 400, then start_mlx_video_install.
[[nodiscard]] CommandResult video_install_mlx(const nlohmann::json& args,
                                              std::shared_ptr<AppState> state);
[[nodiscard]] CommandResult start_mlx_video_install(std::shared_ptr<AppState> state);
void run_mlx_video_install(std::string python, JobTracker tracker);
[[nodiscard]] CommandResult video_install_mlx_status(const nlohmann::json& args, AppState& state);

/// The Apple-silicon 400, then start_video_model_install.
[[nodiscard]] CommandResult video_install_model(const nlohmann::json& args,
                                                std::shared_ptr<AppState> state);
[[nodiscard]] CommandResult start_video_model_install(std::shared_ptr<AppState> state,
                                                      const nlohmann::json& args);
void run_video_model_install(std::string python, std::string repo, std::filesystem::path dir,
                             std::string id, JobTracker tracker);
[[nodiscard]] CommandResult video_install_model_status(const nlohmann::json& args, AppState& state);

/// The Apple-silicon 400, then start_video_generation.
[[nodiscard]] CommandResult video_generate(const nlohmann::json& args,
                                           std::shared_ptr<AppState> state);
/// Checks, then starts the generator child, its two output pumps and its waiter.
/// {"jobId", "ok": true, "output", "pid"}.
[[nodiscard]] CommandResult start_video_generation(std::shared_ptr<AppState> state,
                                                   const nlohmann::json& args);
/// The waiter: reports the end of the child with process id `pid` unless it was cancelled,
/// once `pumps` have put the child's last lines in the job's log.
void watch_video_job(std::shared_ptr<AppState> state, std::filesystem::path output,
                     std::string job_id, int pid, ChildOutput pumps);

[[nodiscard]] CommandResult video_progress(const nlohmann::json& args, AppState& state);
/// Stops the running generation (under the slot's lock) and fails the job with "cancelled".
[[nodiscard]] CommandResult video_cancel(const nlohmann::json& args, AppState& state);

}  // namespace nimo_bridge::commands
