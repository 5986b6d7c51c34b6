/*
 * Keeps the server's settings behind a lock and answers settings questions with their defaults
 * filled in. Each getter reads a copy taken by config_snapshot, so no lock is held while the value
 * is used. The chosen Python interpreter has its own guarded slot, seeded from the settings when
 * the state is built; set_python_bin writes it both there and to the saved settings.
 */
#include "state.h"

#include <cstdlib>

#include "settings.h"
#include "support/log.h"
#include "support/text.h"
#include "support/unicode_case.h"
#include "support/uuid.h"

namespace nimo_bridge {

namespace {
constexpr std::string_view state_log = "nimo_bridge::state";
}  // namespace

// config_ copies the settings before resolved_python_ moves python_bin out of the parameter.
// Members are built in the order they are declared, so this works only because config_ is declared
// before resolved_python_; swapping those declarations could leave the stored copy without its
// interpreter.
AppState::AppState(BridgeConfig config, std::string id)
    : instance_id(std::move(id)),
      started_at(support::time::now()),
      config_(config),
      resolved_python_(std::move(config.python_bin)) {}

std::shared_ptr<AppState> AppState::create(BridgeConfig config) {
  return std::make_shared<AppState>(std::move(config), "bridge-" + support::uuid_v4());
}

BridgeConfig AppState::config_snapshot() const {
  return config_.with_locked([](const BridgeConfig& config) { return config; });
}

std::string AppState::comfy_host() const {
  return config_snapshot().comfy_host.value_or(std::string(settings::COMFY_DEFAULT_HOST));
}

std::uint16_t AppState::comfy_port() const {
  return config_snapshot().comfy_port.value_or(settings::COMFY_DEFAULT_PORT);
}

std::optional<std::string> AppState::comfy_path() const { return config_snapshot().comfy_path; }

std::string ollama_base_from_env(const char* value) {
  if (!value || !support::text::is_valid_utf8(value))
    return std::string(settings::OLLAMA_DEFAULT_URL);
  std::string_view text = support::text::trim_unicode(value);
  text = support::text::without_trailing_slashes(text);
  if (text.empty()) return std::string(settings::OLLAMA_DEFAULT_URL);
  if (text.starts_with("http://") || text.starts_with("https://")) return std::string(text);
  return "http://" + std::string(text);
}

std::string AppState::ollama_base() const {
  if (auto stored = config_snapshot().ollama_base) return *stored;
  return ollama_base_from_env(std::getenv("OLLAMA_HOST"));
}

std::optional<std::string> AppState::python_bin() const {
  return resolved_python_.with_locked([](const std::optional<std::string>& path) { return path; });
}

void AppState::set_python_bin(std::optional<std::string> path) {
  resolved_python_.with_locked([&path](std::optional<std::string>& resolved) { resolved = path; });
  // Taken before the save, because the change below moves path away.
  const std::string shown = path.value_or("(none)");
  if (auto saved =
          update_config([&](BridgeConfig& config) { config.python_bin = std::move(path); });
      !saved)
    support::log::warn(state_log, "could not save python_bin {} to config.json: {}", shown,
                       saved.error().message);
}

}  // namespace nimo_bridge
