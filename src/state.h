#pragma once
// The one shared state of the server: built once at start, shared by every route.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config.h"
#include "install_state.h"
#include "support/guarded.h"
#include "support/result.h"
#include "support/sys/child.h"
#include "support/time.h"

namespace nimo_bridge {

/// Set to true to ask the holder of the token to stop.
using CancelToken = std::shared_ptr<std::atomic<bool>>;

class AppState {
 public:
  /// Settings as loaded at start; python_bin seeds the resolved interpreter.
  [[nodiscard]] static std::shared_ptr<AppState> create(BridgeConfig config);

  const std::string instance_id;  // "bridge-" + a UUID made at this start
  JobTracker video_job;
  JobTracker python_install;
  JobTracker comfyui_install;
  JobTracker lmstudio_install;
  JobTracker searxng_install;
  JobTracker ollama_install;
  JobTracker mlx_video_install;
  JobTracker video_model_install;
  JobTracker mlx_diffusion_install;

  /// The pull ids of running model pulls and their cancellation tokens.
  support::Guarded<std::map<std::string, CancelToken>> model_pulls;

  /// The running ComfyUI server and the running MLX video server, each leading a process group
  /// of its own. Filled by their start commands and emptied by their stop commands only; nothing
  /// checks whether the process in a slot still runs. A start holds its slot's lock from the
  /// busy test to the store, so two requests cannot start two servers.
  support::Guarded<std::optional<support::sys::Child>> comfyui_process;
  support::Guarded<std::optional<support::sys::Child>> video_process;

  const support::time::SystemTime started_at;

  [[nodiscard]] BridgeConfig config_snapshot() const;

  /// The one way to change the settings: the change and its copy happen under the settings'
  /// lock, the save of that copy after it, so readers never wait for the file to be written.
  /// Changes and their saves happen in one order (the save lock is held from the change to the
  /// end of its save): the file never goes back to an older copy. A failed save leaves the change
  /// in memory and returns the save's error.
  template <class Change>
  support::Result<BridgeConfig> update_config(Change&& change) {
    std::lock_guard saving(save_mutex_);
    BridgeConfig changed = config_.with_locked([&change](BridgeConfig& config) {
      change(config);
      return config;
    });
    if (auto saved = save_config(changed); !saved) return std::unexpected(std::move(saved).error());
    return changed;
  }

  /// The stored host, exactly as stored (an empty text stays empty), else "localhost".
  [[nodiscard]] std::string comfy_host() const;
  /// The stored port, else 8188 (settings::COMFY_DEFAULT_PORT).
  [[nodiscard]] std::uint16_t comfy_port() const;
  [[nodiscard]] std::optional<std::string> comfy_path() const;
  /// The stored Ollama URL as stored, else OLLAMA_HOST normalised, else "http://localhost:11434".
  [[nodiscard]] std::string ollama_base() const;

  [[nodiscard]] std::optional<std::string> python_bin() const;
  /// Records the interpreter in memory and in the settings; a failed save is logged, and the
  /// interpreter is still used.
  void set_python_bin(std::optional<std::string> path);

  AppState(BridgeConfig config, std::string instance_id);

 private:
  /// Held by update_config from a change to the end of its save.
  std::mutex save_mutex_;
  support::Guarded<BridgeConfig> config_;
  support::Guarded<std::optional<std::string>> resolved_python_;
};

/// OLLAMA_HOST's rule on its own (unset: none): trimmed, trailing "/" removed, "http://" added
/// unless the text begins with "http://" or "https://".
[[nodiscard]] std::string ollama_base_from_env(const char* value);

}  // namespace nimo_bridge
