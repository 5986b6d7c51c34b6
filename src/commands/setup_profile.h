#pragma once
// The first-run probe of the machine and the catalogue of local AI back-ends suited to it.
// The catalogue is a fixed table keyed by operating system; the probe reads the machine afresh
// on every call (memory, volumes, three PATH look-ups and one interpreter run).

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/error.h"
#include "platform/sysinfo.h"
#include "state.h"

namespace nimo_bridge::commands {

struct SystemProfile {
  std::string os;           // the build's operating system
  std::string arch;         // the build's processor architecture
  double memory_gb = 0;     // physical memory in GiB, not rounded
  double disk_free_gb = 0;  // available space of the volume holding the data folder; 0 without one
  bool has_brew = false;
  bool has_winget = false;
  bool has_python = false;
  std::optional<std::string> python_version;  // the interpreter's "--version" output
  bool apple_silicon = false;                 // os "macos" on "aarch64"
  std::optional<std::string> distro;          // the distribution's name; none on macOS
};

struct ProviderOption {
  std::string id;
  std::string name;
  std::string use_case;  // "chat", "image", "video" or "code"
  std::vector<std::string> pros;
  std::vector<std::string> cons;
  std::uint32_t install_size_mb = 0;  // 0 when the bridge installs nothing
  std::uint8_t estimated_minutes = 0;
  std::vector<std::string> requires_;  // the JSON key "requires" (a keyword in C++)
  /// A bridge command ("install_ollama", ...) or an action the web app handles itself.
  std::string install_action;
  bool recommended = false;
  bool advanced = false;
};

/// {providers, system}: the probe and the catalogue for it. Always 200.
[[nodiscard]] CommandResult setup_profile(const nlohmann::json& args, AppState& state);

/// Probes this machine.
[[nodiscard]] SystemProfile probe_system();

/// The rows for the profile's os, in catalogue order, filtered by the profile: the MLX row on
/// Apple silicon only, the Windows Ollama row's third advantage by `has_winget`. An os the
/// catalogue does not know gets no rows.
[[nodiscard]] std::vector<ProviderOption> provider_catalogue(const SystemProfile& profile);

/// The volume that holds `path`: among those whose mount point is a leading part of it,
/// component by component, the longest mount point (the later one of equal length). None for a
/// relative path or when no volume covers it.
[[nodiscard]] std::optional<platform::Volume> volume_holding(
    const std::filesystem::path& path, const std::vector<platform::Volume>& volumes);

/// The `--version` text as the profile reports it: the trimmed standard output when it is UTF-8
/// and not empty, whatever the exit status; none otherwise (standard error is not looked at).
[[nodiscard]] std::optional<std::string> profile_python_version(
    const std::filesystem::path& interpreter);

[[nodiscard]] nlohmann::json to_json(const SystemProfile& profile);
[[nodiscard]] nlohmann::json to_json(const ProviderOption& option);

}  // namespace nimo_bridge::commands
