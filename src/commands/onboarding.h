#pragma once
// The two settings the web app keeps in the bridge: whether the user finished onboarding, and
// the Ollama address. Reads take a copy under the settings lock; writes go through
// AppState::update_config, so config.json always holds one complete copy of the settings.

#include <nlohmann/json.hpp>

#include "commands/error.h"
#include "state.h"

namespace nimo_bridge::commands {

/// The bare boolean `onboarding_done`.
[[nodiscard]] CommandResult is_onboarding_done(const nlohmann::json& args, AppState& state);

/// Stores `done` (OnboardingArgs) and replies null. Anything that does not decode, or a `done`
/// that is absent or null, stores true: this command never answers 400. A failed save is 500
/// with the system's text, the new value kept in memory.
[[nodiscard]] CommandResult set_onboarding_done(const nlohmann::json& args, AppState& state);

/// The bare string of AppState::ollama_base: stored, else from OLLAMA_HOST, else the default.
[[nodiscard]] CommandResult get_ollama_host(const nlohmann::json& args, AppState& state);

/// Stores `host` (SetOllamaHost) exactly as sent, the empty text included, and replies null.
/// 400 with the decode message; 500 with the system's text when the save fails (the new value
/// is kept in memory).
[[nodiscard]] CommandResult set_ollama_host(const nlohmann::json& args, AppState& state);

}  // namespace nimo_bridge::commands
