#include "commands/video.h"

#include <fcntl.h>

#include <array>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "commands/args.h"
#include "commands/process.h"
#include "commands/python.h"
#include "commands/records.h"
#include "install_state.h"
#include "platform/folders.h"
#include "settings.h"
#include "support/fs.h"
#include "support/sys/capture.h"
#include "support/sys/file.h"
#include "support/sys/spawn.h"
#include "support/text.h"
#include "support/unicode_case.h"
#include "support/uuid.h"

namespace nimo_bridge::commands {

namespace {

namespace stdfs = std::filesystem;
namespace sys = support::sys;
using namespace std::chrono_literals;

constexpr std::array<VideoModel, 4> video_models{{
    {"wan-2.2-ti2v-5b", "Wan 2.2 TI2V 5B", "wan_2", "mlx-community/Wan2.2-TI2V-5B-MLX",
     "Compact 5B for text- and image-to-video. Runs on 16 GB Macs.", 10.0F, 16, 49},
    {"wan-2.2-t2v-14b", "Wan 2.2 T2V 14B", "wan_2", "mlx-community/Wan2.2-T2V-14B-MLX",
     "14B text-to-video. Cinematic motion, needs 32 GB+ unified RAM.", 28.0F, 32, 49},
    {"ltx-2-distilled-q4", "LTX-2 Distilled (Q4)", "ltx_2",
     "mlx-community/LTX-Video-2.3-Distilled-Q4-MLX",
     "Fast distilled LTX-2 with built-in audio. 16 GB+ Macs.", 12.0F, 16, 97},
    {"ltx-2-unified", "LTX-2 Unified", "ltx_2", "mlx-community/LTX-Video-2.3-Unified-MLX",
     "Full LTX-2 with audio. Best quality, 48 GB+ unified RAM.", 38.0F, 48, 97},
}};

constexpr std::string_view apple_only =
    "MLX video is Apple Silicon only — use the ComfyUI backend on this OS";
constexpr std::string_view python_missing = "Python not available — run install_python first";
constexpr auto watch_interval = 50ms;
// How long the end of a job waits for the child's output streams to close.
constexpr auto output_drain_limit = 2000ms;

using support::fs::path_text;

CommandResult unknown_model(std::string_view id) {
  return std::unexpected(bad_request_json(fmt::format("unknown video model id: {}", id)));
}

std::optional<std::string> mlx_video_version(const std::string& python) {
  auto run = sys::capture_output(sys::Command{
      .program = python,
      .args = {"-c", "import importlib.metadata as m; print(m.version('mlx-video'))"},
      .std_in = sys::Stdio::null(),
  });
  if (!run || !run->status.success()) return std::nullopt;
  std::string text(support::text::trim_unicode(support::text::lossy_utf8(run->std_out)));
  if (text.empty()) return std::nullopt;
  return text;
}

/// Starts the readers of a generation's output and the thread that reports its end.
support::Result<void> watch_in_thread(std::shared_ptr<AppState> state, stdfs::path output,
                                      std::string job_id, int pid, JobTracker job,
                                      std::optional<sys::PipeReader> out,
                                      std::optional<sys::PipeReader> err) {
  auto pumps = ChildOutput::start(std::move(job), std::move(out), std::move(err));
  if (!pumps) return std::unexpected(std::move(pumps).error());
  try {
    std::thread(watch_video_job, std::move(state), std::move(output), std::move(job_id), pid,
                std::move(*pumps))
        .detach();
  } catch (const std::system_error& error) {
    return std::unexpected(support::os_error(error.code().value()));
  }
  return {};
}

}  // namespace

bool built_for_apple_silicon() {
#if defined(__APPLE__) && defined(__aarch64__)
  return true;
#else
  return false;
#endif
}

stdfs::path video_models_root() {
  return platform::cache_home().value_or(stdfs::path(".")) / "tavra" / "mlx-video";
}

stdfs::path video_model_dir(std::string_view id) { return video_models_root() / std::string(id); }

stdfs::path video_outputs_root() {
  return platform::data_home().value_or(stdfs::path(".")) / "tavra" / "videos";
}

const VideoModel* find_video_model(std::string_view id) {
  for (const VideoModel& model : video_models)
    if (model.id == id) return &model;
  return nullptr;
}

bool video_model_installed(std::string_view id) {
  const stdfs::path dir = video_model_dir(id);
  auto reader = sys::FolderReader::open(AT_FDCWD, dir.c_str());
  return reader && reader->next().has_value();
}

bool mlx_video_importable(const std::string& python) {
  auto run = sys::run_to_end(sys::Command{
      .program = python,
      .args = {"-c", "import mlx_video"},
      .std_out = sys::Stdio::null(),
      .std_err = sys::Stdio::null(),
  });
  return run && run->success();
}

std::uint32_t video_frame_count(const VideoModel& model, std::optional<float> seconds,
                                std::optional<std::uint32_t> fps) {
  if (!seconds) return model.defaultFrames;
  const double rate = fps ? (*fps == 0 ? 1.0 : static_cast<double>(*fps)) : 24.0;
  const double frames = rate * static_cast<double>(*seconds);
  if (!(frames >= 1.0)) return 1;
  if (frames >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(frames);
}

std::string python_string_literal(std::string_view text) {
  return support::text::c_escaped(text, support::text::hex_escape,
                                  support::text::Quotes::double_quotes);
}

CommandResult video_status(const nlohmann::json&, AppState& state) {
  const std::optional<std::string> python = resolve_python(state);
  const bool installed = python && mlx_video_importable(*python);
  std::optional<std::string> version = installed ? mlx_video_version(*python) : std::nullopt;
  nlohmann::json models = nlohmann::json::array();
  for (const VideoModel& model : video_models)
    if (video_model_installed(model.id)) models.push_back(model.id);
  const bool running = state.video_process.with_locked(
      [](const std::optional<sys::Child>& slot) { return slot.has_value(); });
  // "available" also asks for the package: without it nothing can be generated.
  return nlohmann::json{
      {"appleSilicon", built_for_apple_silicon()},
      {"available", built_for_apple_silicon() && installed},
      {"installedModels", std::move(models)},
      {"mlxInstalled", installed},
      {"mlxVersion", version ? nlohmann::json(*version) : nlohmann::json(nullptr)},
      {"modelsRoot", path_text(video_models_root())},
      {"outputsRoot", path_text(video_outputs_root())},
      {"pythonBin", python ? nlohmann::json(*python) : nlohmann::json(nullptr)},
      {"running", running}};
}

CommandResult video_list_models(const nlohmann::json&, AppState&) {
  nlohmann::json rows = nlohmann::json::array();
  for (const VideoModel& model : video_models) {
    rows.push_back(nlohmann::json{{"defaultFrames", model.defaultFrames},
                                  {"description", model.description},
                                  {"family", model.family},
                                  {"id", model.id},
                                  {"installed", video_model_installed(model.id)},
                                  {"minRamGB", model.minRamGB},
                                  {"name", model.name},
                                  {"repo", model.repo},
                                  {"sizeGB", static_cast<double>(model.sizeGB)}});
  }
  return rows;
}

CommandResult video_install_mlx(const nlohmann::json&, std::shared_ptr<AppState> state) {
  if (!built_for_apple_silicon()) return std::unexpected(bad_request_json(std::string(apple_only)));
  return start_mlx_video_install(std::move(state));
}

// What the installers' prechecks give: the command's answer, or the Python the job runs.
using PythonFound = Verdict<CommandResult, std::string>;

CommandResult start_mlx_video_install(std::shared_ptr<AppState> state) {
  const nlohmann::json installing{{"ok", true}, {"status", "installing"}};
  JobTracker tracker = state->mlx_video_install;
  // The precheck finds the Python the job installs into.
  return start_installer<CommandResult, std::string>(
      tracker,
      {
          .busy = installing,
          .precheck = [state, tracker]() -> PythonFound {
            auto found = resolve_python(*state);
            if (!found)
              return {.answer = std::unexpected(bad_request_json(std::string(python_missing)))};
            if (mlx_video_importable(*found)) {
              tracker.complete("mlx-video already installed");
              return {.answer = nlohmann::json{{"ok", true}, {"status", "complete"}}};
            }
            return {.found = std::move(*found)};
          },
          .job =
              [tracker](std::string python) { run_mlx_video_install(std::move(python), tracker); },
          .started = installing,
      });
}

void run_mlx_video_install(std::string python, JobTracker tracker) {
  sys::Command pip{
      .program = python,
      .args = {"-m", "pip", "install", "--upgrade",
               fmt::format("git+{}", settings::MLX_VIDEO_REPO_URL)},
  };
  if (auto done = run_piped_process(tracker, std::move(pip)); !done) {
    tracker.fail(std::move(done.error().message));
    return;
  }
  if (mlx_video_importable(python))
    tracker.complete("mlx-video installed");
  else
    tracker.fail("pip install finished but `import mlx_video` still fails");
}

CommandResult video_install_mlx_status(const nlohmann::json&, AppState& state) {
  return install_status_json(state.mlx_video_install.snapshot());
}

CommandResult video_install_model(const nlohmann::json& args, std::shared_ptr<AppState> state) {
  if (!built_for_apple_silicon()) return std::unexpected(bad_request_json(std::string(apple_only)));
  return start_video_model_install(std::move(state), args);
}

CommandResult start_video_model_install(std::shared_ptr<AppState> state,
                                        const nlohmann::json& args) {
  auto decoded = decode_or_400<InstallModelArgs>(args);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  const VideoModel* model = find_video_model(decoded->id);
  if (!model) return unknown_model(decoded->id);
  JobTracker tracker = state->video_model_install;
  const std::string id(model->id);
  const std::string repo(model->repo);
  const stdfs::path dir = video_model_dir(id);
  // The precheck finds the Python the job downloads with.
  return start_installer<CommandResult, std::string>(
      tracker,
      {
          .busy = nlohmann::json{{"ok", true}, {"status", "installing"}},
          .precheck = [state, tracker, id]() -> PythonFound {
            if (video_model_installed(id)) {
              tracker.complete(fmt::format("{} already installed", id));
              return {.answer = nlohmann::json{{"id", id}, {"ok", true}, {"status", "complete"}}};
            }
            auto found = resolve_python(*state);
            if (!found)
              return {.answer = std::unexpected(bad_request_json(std::string(python_missing)))};
            if (auto made = support::fs::create_dirs(video_models_root()); !made)
              return {.answer =
                          std::unexpected(internal_error_json(std::move(made).error().message))};
            return {.found = std::move(*found)};
          },
          .job =
              [tracker, repo, dir, id](std::string python) {
                run_video_model_install(std::move(python), repo, dir, id, tracker);
              },
          .started = nlohmann::json{{"id", id}, {"ok", true}, {"status", "installing"}},
      });
}

void run_video_model_install(std::string python, std::string repo, stdfs::path dir, std::string id,
                             JobTracker tracker) {
  const std::string script = fmt::format(
      "from huggingface_hub import snapshot_download; snapshot_download(repo_id={}, local_dir={})",
      python_string_literal(repo), python_string_literal(path_text(dir)));
  sys::Command download{.program = python, .args = {"-c", script}};
  if (auto done = run_piped_process(tracker, std::move(download)); !done) {
    tracker.fail(std::move(done.error().message));
    return;
  }
  if (video_model_installed(id))
    tracker.complete(fmt::format("{} installed", id));
  else
    tracker.fail("download finished but model directory is empty");
}

CommandResult video_install_model_status(const nlohmann::json&, AppState& state) {
  return install_status_json(state.video_model_install.snapshot());
}

CommandResult video_generate(const nlohmann::json& args, std::shared_ptr<AppState> state) {
  if (!built_for_apple_silicon()) return std::unexpected(bad_request_json(std::string(apple_only)));
  return start_video_generation(std::move(state), args);
}

namespace {

/// A generation request that passed its checks: the model, installed, and the Python that
/// imports mlx-video.
struct CheckedGeneration {
  VideoGenerateArgs args;
  const VideoModel* model = nullptr;
  std::string python;
};

/// The request's checks, each with its 400, before anything starts.
std::expected<CheckedGeneration, CommandError> check_generation(const AppState& state,
                                                                const nlohmann::json& args) {
  auto decoded = decode_or_400<VideoGenerateArgs>(args);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  const VideoGenerateArgs& request = *decoded;
  if (auto clean = refuse_nul("prompt", request.prompt); !clean)
    return std::unexpected(std::move(clean).error());
  if (auto clean = refuse_nul("init_image", request.init_image); !clean)
    return std::unexpected(std::move(clean).error());
  // Both follow an option of the generator; a value that begins with "-" would be read as the
  // next option instead of as this one's value.
  if (auto plain = refuse_option_like("prompt", request.prompt); !plain)
    return std::unexpected(std::move(plain).error());
  if (auto plain = refuse_option_like("init_image", request.init_image); !plain)
    return std::unexpected(std::move(plain).error());
  const VideoModel* model = find_video_model(request.id);
  if (!model) return std::unexpected(unknown_model(request.id).error());
  if (!video_model_installed(model->id))
    return std::unexpected(bad_request_json(
        fmt::format("model {} not installed — run video_install_model first", model->id)));
  auto python = resolve_python(state);
  if (!python) return std::unexpected(bad_request_json(std::string(python_missing)));
  if (!mlx_video_importable(*python))
    return std::unexpected(
        bad_request_json("mlx-video not installed — run video_install_mlx first"));
  return CheckedGeneration{
      .args = std::move(*decoded), .model = model, .python = std::move(*python)};
}

/// The generator's command line for a job that writes `output`, its output streams piped.
sys::Command generator_command(const CheckedGeneration& generation, const stdfs::path& output,
                               std::uint32_t frames) {
  const VideoGenerateArgs& request = generation.args;
  sys::Command command{
      .program = generation.python,
      .args = {"-m", fmt::format("mlx_video.{}.generate", generation.model->family), "--prompt",
               request.prompt, "--model-dir", path_text(video_model_dir(generation.model->id)),
               "--output", path_text(output), "-n", std::to_string(frames)},
      .std_out = sys::Stdio::pipe(),
      .std_err = sys::Stdio::pipe(),
  };
  if (request.seed) {
    command.args.emplace_back("--seed");
    command.args.push_back(std::to_string(*request.seed));
  }
  if (request.init_image) {
    command.args.emplace_back("--init-image");
    command.args.push_back(*request.init_image);
  }
  return command;
}

/// Starts `command` into the empty `slot`, with the readers of its output and the waiter that
/// reports its end to `job`; gives its process id. When either cannot start, the child is
/// stopped and the slot left empty: without its readers the child would stall, and without
/// the waiter nobody would report its end.
support::Result<int> start_watched_child(const std::shared_ptr<AppState>& state,
                                         const sys::Command& command, const JobTracker& job,
                                         const stdfs::path& output, const std::string& job_id,
                                         std::optional<sys::Child>& slot) {
  auto child = sys::spawn(command);
  if (!child) return std::unexpected(child.error().context("spawn mlx_video"));
  std::optional<sys::PipeReader> out = child->take_stdout();
  std::optional<sys::PipeReader> err = child->take_stderr();
  const int pid = child->pid();
  slot.emplace(std::move(*child));
  if (auto watched =
          watch_in_thread(state, output, job_id, pid, job, std::move(out), std::move(err));
      !watched) {
    kill_process_group(*slot);
    slot.reset();
    return std::unexpected(watched.error().context("watch mlx_video"));
  }
  return pid;
}

/// A new job in the empty `slot`: its output file's name, its first log lines, its child.
CommandResult launch_generation(const std::shared_ptr<AppState>& state,
                                const CheckedGeneration& generation,
                                std::optional<sys::Child>& slot) {
  const stdfs::path outputs = video_outputs_root();
  if (auto made = support::fs::create_dirs(outputs); !made)
    return std::unexpected(internal_error_json(std::move(made.error().message)));

  std::string job_id = support::uuid_v4();
  std::erase(job_id, '-');
  const stdfs::path output = outputs / (job_id + ".mp4");
  const VideoModel& model = *generation.model;
  const std::uint32_t frames =
      video_frame_count(model, generation.args.seconds, generation.args.fps);

  JobTracker job = state->video_job;
  job.start();
  job.push_line(fmt::format("job {} → {}", job_id, path_text(output)));
  job.push_line(fmt::format("python -m mlx_video.{}.generate --prompt … --model-dir {} -n {}",
                            model.family, path_text(video_model_dir(model.id)), frames));
  auto pid = start_watched_child(state, generator_command(generation, output, frames), job, output,
                                 job_id, slot);
  if (!pid) {
    // The job was started above; it ends here too instead of reading "installing" for good.
    job.fail(pid.error().message);
    return std::unexpected(internal_error_json(std::move(pid).error().message));
  }
  return nlohmann::json{
      {"jobId", job_id}, {"ok", true}, {"output", path_text(output)}, {"pid", *pid}};
}

}  // namespace

CommandResult start_video_generation(std::shared_ptr<AppState> state, const nlohmann::json& args) {
  auto generation = check_generation(*state, args);
  if (!generation) return std::unexpected(std::move(generation).error());
  // Held from the busy test to the store, so two requests cannot start two generations.
  return state->video_process.with_locked([&](std::optional<sys::Child>& slot) -> CommandResult {
    if (slot)
      return std::unexpected(
          bad_request_json("a video generation is already running — cancel it first"));
    return launch_generation(state, *generation, slot);
  });
}

void watch_video_job(std::shared_ptr<AppState> state, stdfs::path output, std::string job_id,
                     int pid, ChildOutput pumps) {
  // A short regular look under the slot's lock: the child stays in the slot until its end is
  // reported, and a child that video_cancel took out (or replaced) is never reported here.
  support::Result<std::optional<sys::ExitStatus>> status = std::optional<sys::ExitStatus>{};
  for (;;) {
    const bool ours = state->video_process.with_locked([&](std::optional<sys::Child>& slot) {
      if (!slot || slot->pid() != pid) return false;
      status = slot->try_wait();
      return true;
    });
    if (!ours) return;
    if (!status || *status) break;
    std::this_thread::sleep_for(watch_interval);
  }
  // The child has ended, but its last lines, often the reason it failed, may still be on their
  // way to the log: the end is reported after them. Until then the child holds the slot, so a
  // new generation cannot start and take the report for its own.
  (void)pumps.drained(output_drain_limit);
  state->video_process.with_locked([&](std::optional<sys::Child>& slot) {
    if (!slot || slot->pid() != pid) return;  // cancelled meanwhile, and reported there
    slot.reset();
    JobTracker job = state->video_job;
    std::error_code ec;
    if (!status)
      job.fail(fmt::format("wait failed: {}", status.error().message));
    else if ((*status)->success() && stdfs::exists(output, ec))
      job.complete(fmt::format("job {} complete → {}", job_id, path_text(output)));
    else
      job.fail(fmt::format("mlx_video exited {}", exit_code_text(**status)));
  });
}

CommandResult video_progress(const nlohmann::json&, AppState& state) {
  const bool running = state.video_process.with_locked(
      [](const std::optional<sys::Child>& slot) { return slot.has_value(); });
  JobSnapshot snapshot = state.video_job.snapshot();
  return nlohmann::json{
      {"error", snapshot.error ? nlohmann::json(*snapshot.error) : nlohmann::json(nullptr)},
      {"logs", snapshot.logs},
      {"running", running},
      {"status", snapshot.status}};
}

CommandResult video_cancel(const nlohmann::json&, AppState& state) {
  return state.video_process.with_locked([&state](std::optional<sys::Child>& slot) {
    std::optional<sys::Child> child = std::exchange(slot, std::nullopt);
    if (!child) return nlohmann::json{{"ok", true}, {"was_running", false}};
    kill_process_group(*child);
    state.video_job.fail("cancelled");
    return nlohmann::json{{"ok", true}, {"was_running", true}};
  });
}

}  // namespace nimo_bridge::commands
