#include "commands/setup_profile.h"

#include <algorithm>

#include "commands/python.h"
#include "platform/folders.h"
#include "platform/program_lookup.h"
#include "support/text.h"
#include "support/unicode_case.h"

namespace nimo_bridge::commands {

namespace {

namespace stdfs = std::filesystem;

constexpr double bytes_per_gib = 1073741824.0;

constexpr std::string_view mlx_row_id = "mlx-stable-diffusion";
constexpr std::string_view ollama_windows_id = "ollama-windows";

std::vector<ProviderOption> macos_rows() {
  return {
      ProviderOption{
          .id = "ollama-mac",
          .name = "Ollama",
          .use_case = "chat",
          .pros = {"Metal-optimised — fast on Apple Silicon",
                   "Huge model catalogue (Llama, Mistral, Qwen, …)", "We install it for you"},
          .cons = {"~1.2 GB initial download (llama3.2:3b default)"},
          .install_size_mb = 1500,
          .estimated_minutes = 5,
          .requires_ = {},
          .install_action = "install_ollama",
          .recommended = true,
          .advanced = false},
      ProviderOption{.id = "mlx-stable-diffusion",
                     .name = "MLX Stable Diffusion",
                     .use_case = "image",
                     .pros = {"Apple's MLX framework — native Apple Silicon",
                              "~3 GB total install, ~3 seconds per image",
                              "We install Python + MLX + models for you"},
                     .cons = {"Smaller model catalogue than ComfyUI"},
                     .install_size_mb = 3072,
                     .estimated_minutes = 15,
                     .requires_ = {"~5 GB disk free"},
                     .install_action = "install_mlx_diffusion",
                     .recommended = true,
                     .advanced = false},
      ProviderOption{.id = "draw-things",
                     .name = "Draw Things",
                     .use_case = "image",
                     .pros = {"Polished native macOS app", "Free on the Mac App Store",
                              "Massive model + workflow library"},
                     .cons = {"You install the app yourself (App Store, ~2 min)",
                              "Must be running for NIMO to generate via it"},
                     .install_size_mb = 0,
                     .estimated_minutes = 2,
                     .requires_ = {},
                     .install_action = "open_draw_things_appstore",
                     .recommended = false,
                     .advanced = false},
      ProviderOption{
          .id = "comfyui-mac",
          .name = "ComfyUI (advanced)",
          .use_case = "image",
          .pros = {"Maximum control via node-graph workflows", "Largest custom-node ecosystem"},
          .cons = {"Slower on Apple Silicon than MLX", "Some custom nodes are CUDA-only and break",
                   "~6 GB install plus Python dependencies"},
          .install_size_mb = 6144,
          .estimated_minutes = 30,
          .requires_ = {"~10 GB disk free", "Python ≥ 3.11"},
          .install_action = "install_comfyui",
          .recommended = false,
          .advanced = true},
      ProviderOption{.id = "ollama-code",
                     .name = "Ollama — code models",
                     .use_case = "code",
                     .pros = {"Reuses the Ollama install you already have for Chat",
                              "qwen2.5-coder, deepseek-coder, granite-code available"},
                     .cons = {"Code-specific models are bigger (3–7 GB each)"},
                     .install_size_mb = 3500,
                     .estimated_minutes = 8,
                     .requires_ = {},
                     .install_action = "install_ollama_code_model",
                     .recommended = true,
                     .advanced = false},
  };
}

std::vector<ProviderOption> linux_rows() {
  return {
      ProviderOption{.id = "ollama-linux",
                     .name = "Ollama",
                     .use_case = "chat",
                     .pros = {"CUDA + ROCm acceleration when a GPU is present",
                              "Huge model catalogue (Llama, Mistral, Qwen, …)",
                              "We install it for you via the official install.sh"},
                     .cons = {"~1.2 GB initial download (llama3.2:3b default)"},
                     .install_size_mb = 1500,
                     .estimated_minutes = 5,
                     .requires_ = {},
                     .install_action = "install_ollama",
                     .recommended = true,
                     .advanced = false},
      ProviderOption{
          .id = "lmstudio-linux",
          .name = "LM Studio",
          .use_case = "chat",
          .pros = {"GUI app with built-in chat", "One-click model download from inside the app"},
          .cons = {"You install the AppImage yourself (~570 MB)",
                   "Its embedded server must be running for NIMO to use it"},
          .install_size_mb = 0,
          .estimated_minutes = 3,
          .requires_ = {},
          .install_action = "open_lmstudio_download",
          .recommended = false,
          .advanced = false},
      ProviderOption{
          .id = "comfyui-linux",
          .name = "ComfyUI",
          .use_case = "image",
          .pros = {"Top performance on NVIDIA — CUDA-native", "Largest custom-node ecosystem",
                   "Drives SDXL, Flux, and most modern image models"},
          .cons = {"~6 GB install + Python deps", "AMD/ROCm support is hit-or-miss for some nodes"},
          .install_size_mb = 6144,
          .estimated_minutes = 25,
          .requires_ = {"~10 GB disk free", "Python ≥ 3.11"},
          .install_action = "install_comfyui",
          .recommended = true,
          .advanced = false},
      ProviderOption{.id = "sd-webui-linux",
                     .name = "SD WebUI (pointer)",
                     .use_case = "image",
                     .pros = {"Mature UI for SD 1.5 / SDXL", "Huge extension ecosystem"},
                     .cons = {"You install it yourself (clone + `webui.sh`)",
                              "We only point — no in-app installer"},
                     .install_size_mb = 0,
                     .estimated_minutes = 15,
                     .requires_ = {"Python ≥ 3.10", "git"},
                     .install_action = "open_sd_webui_repo",
                     .recommended = false,
                     .advanced = true},
      ProviderOption{.id = "comfyui-video-linux",
                     .name = "ComfyUI + AnimateDiff / VHS",
                     .use_case = "video",
                     .pros = {"Best open-source video pipeline today",
                              "Reuses your ComfyUI install if you already did Image"},
                     .cons = {"AnimateDiff models add ~4 GB on top",
                              "Each clip takes minutes on consumer GPUs"},
                     .install_size_mb = 4096,
                     .estimated_minutes = 20,
                     .requires_ = {"ComfyUI installed first"},
                     .install_action = "install_comfyui",
                     .recommended = false,
                     .advanced = true},
      ProviderOption{.id = "ollama-code-linux",
                     .name = "Ollama — code models",
                     .use_case = "code",
                     .pros = {"Reuses the Ollama install you already have for Chat",
                              "qwen2.5-coder, deepseek-coder, granite-code available"},
                     .cons = {"Code-specific models are bigger (3–7 GB each)"},
                     .install_size_mb = 3500,
                     .estimated_minutes = 8,
                     .requires_ = {},
                     .install_action = "install_ollama_code_model",
                     .recommended = true,
                     .advanced = false},
  };
}

std::vector<ProviderOption> windows_rows() {
  return {
      ProviderOption{.id = "ollama-windows",
                     .name = "Ollama",
                     .use_case = "chat",
                     .pros = {"CUDA acceleration on NVIDIA GPUs",
                              "Huge model catalogue (Llama, Mistral, Qwen, …)"},
                     .cons = {"~1.2 GB initial download (llama3.2:3b default)"},
                     .install_size_mb = 1500,
                     .estimated_minutes = 5,
                     .requires_ = {},
                     .install_action = "install_ollama",
                     .recommended = true,
                     .advanced = false},
      ProviderOption{
          .id = "lmstudio-windows",
          .name = "LM Studio",
          .use_case = "chat",
          .pros = {"GUI app with built-in chat", "One-click model download from inside the app",
                   "We can install it for you (~570 MB)"},
          .cons = {"Its embedded server must be running for NIMO to use it"},
          .install_size_mb = 570,
          .estimated_minutes = 4,
          .requires_ = {},
          .install_action = "install_lmstudio",
          .recommended = false,
          .advanced = false},
      ProviderOption{
          .id = "comfyui-windows",
          .name = "ComfyUI",
          .use_case = "image",
          .pros = {"Top performance on NVIDIA — CUDA-native", "Largest custom-node ecosystem",
                   "Drives SDXL, Flux, and most modern image models"},
          .cons = {"~6 GB install plus Python dependencies",
                   "Needs Python 3.12 — we install it via winget if missing"},
          .install_size_mb = 6144,
          .estimated_minutes = 25,
          .requires_ = {"~10 GB disk free"},
          .install_action = "install_comfyui",
          .recommended = true,
          .advanced = false},
      ProviderOption{.id = "sd-webui-windows",
                     .name = "SD WebUI (pointer)",
                     .use_case = "image",
                     .pros = {"Mature UI for SD 1.5 / SDXL", "Huge extension ecosystem"},
                     .cons = {"You install it yourself (clone + `webui-user.bat`)",
                              "We only point — no in-app installer"},
                     .install_size_mb = 0,
                     .estimated_minutes = 15,
                     .requires_ = {"Python ≥ 3.10", "git"},
                     .install_action = "open_sd_webui_repo",
                     .recommended = false,
                     .advanced = true},
      ProviderOption{.id = "comfyui-video-windows",
                     .name = "ComfyUI + AnimateDiff / VHS",
                     .use_case = "video",
                     .pros = {"Best open-source video pipeline today",
                              "Reuses your ComfyUI install if you already did Image"},
                     .cons = {"AnimateDiff models add ~4 GB on top",
                              "Each clip takes minutes on consumer GPUs"},
                     .install_size_mb = 4096,
                     .estimated_minutes = 20,
                     .requires_ = {"ComfyUI installed first"},
                     .install_action = "install_comfyui",
                     .recommended = false,
                     .advanced = true},
      ProviderOption{.id = "ollama-code-windows",
                     .name = "Ollama — code models",
                     .use_case = "code",
                     .pros = {"Reuses the Ollama install you already have for Chat",
                              "qwen2.5-coder, deepseek-coder, granite-code available"},
                     .cons = {"Code-specific models are bigger (3–7 GB each)"},
                     .install_size_mb = 3500,
                     .estimated_minutes = 8,
                     .requires_ = {},
                     .install_action = "install_ollama_code_model",
                     .recommended = true,
                     .advanced = false},
  };
}

// The non-empty components of a path ("/a//b/" gives "/", "a", "b").
std::vector<stdfs::path> components(const stdfs::path& path) {
  std::vector<stdfs::path> parts;
  for (const auto& part : path)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

bool leads(const std::vector<stdfs::path>& prefix, const std::vector<stdfs::path>& whole) {
  return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

nlohmann::json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

std::vector<ProviderOption> provider_catalogue(const SystemProfile& profile) {
  std::vector<ProviderOption> rows;
  if (profile.os == "macos") {
    rows = macos_rows();
    if (!profile.apple_silicon)
      std::erase_if(rows, [](const ProviderOption& row) { return row.id == mlx_row_id; });
  } else if (profile.os == "linux") {
    rows = linux_rows();
  } else if (profile.os == "windows") {
    rows = windows_rows();
    for (auto& row : rows) {
      if (row.id != ollama_windows_id) continue;
      row.pros.insert(row.pros.begin() + 2, profile.has_winget
                                                ? "We install it via winget for you"
                                                : "We download the official installer for you");
    }
  }
  return rows;
}

std::optional<platform::Volume> volume_holding(const stdfs::path& path,
                                               const std::vector<platform::Volume>& volumes) {
  const auto target = components(path);
  const platform::Volume* best = nullptr;
  for (const auto& volume : volumes) {
    if (!leads(components(volume.mount_point), target)) continue;
    if (!best || volume.mount_point.native().size() >= best->mount_point.native().size())
      best = &volume;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<std::string> profile_python_version(const stdfs::path& interpreter) {
  auto run = query_python_version(interpreter);
  if (!run || !support::text::is_valid_utf8(run->std_out)) return std::nullopt;
  auto version = support::text::trim_unicode(run->std_out);
  if (version.empty()) return std::nullopt;
  return std::string(version);
}

SystemProfile probe_system() {
  SystemProfile profile;
  profile.memory_gb = double(platform::read_memory().total_bytes) / bytes_per_gib;
  profile.os = platform::build_os;
  profile.arch = platform::build_arch;
  profile.apple_silicon = profile.os == "macos" && profile.arch == "aarch64";
  if (auto volume = volume_holding(platform::data_dir(), platform::read_volumes()))
    profile.disk_free_gb = double(volume->available_bytes) / bytes_per_gib;
  profile.has_brew = platform::find_in_path("brew").has_value();
  profile.has_winget = platform::find_in_path("winget").has_value();
  if (auto interpreter = platform::find_python_on_path()) {
    profile.has_python = true;
    profile.python_version = profile_python_version(*interpreter);
  }
  if (profile.os != "macos") profile.distro = platform::read_distro();
  return profile;
}

nlohmann::json to_json(const SystemProfile& profile) {
  return nlohmann::json{
      {"os", profile.os},
      {"arch", profile.arch},
      {"memory_gb", profile.memory_gb},
      {"disk_free_gb", profile.disk_free_gb},
      {"has_brew", profile.has_brew},
      {"has_winget", profile.has_winget},
      {"has_python", profile.has_python},
      {"python_version", optional_text(profile.python_version)},
      {"apple_silicon", profile.apple_silicon},
      {"distro", optional_text(profile.distro)},
  };
}

nlohmann::json to_json(const ProviderOption& option) {
  return nlohmann::json{
      {"id", option.id},
      {"name", option.name},
      {"use_case", option.use_case},
      {"pros", option.pros},
      {"cons", option.cons},
      {"install_size_mb", option.install_size_mb},
      {"estimated_minutes", option.estimated_minutes},
      {"requires", option.requires_},
      {"install_action", option.install_action},
      {"recommended", option.recommended},
      {"advanced", option.advanced},
  };
}

CommandResult setup_profile(const nlohmann::json&, AppState&) {
  const SystemProfile profile = probe_system();
  nlohmann::json providers = nlohmann::json::array();
  for (const auto& option : provider_catalogue(profile)) providers.push_back(to_json(option));
  return nlohmann::json{{"providers", std::move(providers)}, {"system", to_json(profile)}};
}

}  // namespace nimo_bridge::commands
