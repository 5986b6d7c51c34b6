#pragma once
// The persisted settings, kept as config.json in the data folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/record.h"
#include "support/result.h"

namespace nimo_bridge {

struct BridgeConfig {
  std::optional<std::string> ollama_base;
  std::optional<std::string> comfy_path;
  std::optional<std::string> comfy_host;
  std::optional<std::uint16_t> comfy_port;
  std::optional<std::string> python_bin;
  bool onboarding_done = false;

  bool operator==(const BridgeConfig&) const = default;

  /// Every field may be left out: a file written by an older bridge still reads.
  static constexpr auto describe() {
    using support::record::field;
    return support::record::record(
        "BridgeConfig", field("ollama_base", &BridgeConfig::ollama_base),
        field("comfy_path", &BridgeConfig::comfy_path),
        field("comfy_host", &BridgeConfig::comfy_host),
        field("comfy_port", &BridgeConfig::comfy_port),
        field("python_bin", &BridgeConfig::python_bin),
        field("onboarding_done", &BridgeConfig::onboarding_done).defaulted());
  }
};

/// data_dir() + "config.json"; "./tavra/config.json" without a home folder.
[[nodiscard]] std::filesystem::path config_path();

/// Reads config.json. Missing or unreadable: defaults, silently. Malformed: a WARN line and
/// defaults, the file left untouched. Never fails.
[[nodiscard]] BridgeConfig load_config();

/// Writes config.json (atomically), creating its folder. The error is the system's text.
[[nodiscard]] support::Result<void> save_config(const BridgeConfig& config);

/// The strict reading of the file's text: an object (unknown keys ignored) or an array of the
/// values in declared order; a duplicate key, a wrong type or trailing text fails.
[[nodiscard]] support::Result<BridgeConfig> parse_config(std::string_view text);

/// The file's layout: two-space indentation, keys in declared order, no final line feed.
[[nodiscard]] std::string render_config(const BridgeConfig& config);

}  // namespace nimo_bridge
