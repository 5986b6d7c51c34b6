/*
 * Implements the onboarding and Ollama-address commands. Getters read the current config copy or
 * ollama_base. Setters apply one field change through update_config and map its result with
 * saved_or_500.
 */
#include "commands/onboarding.h"

#include "commands/args.h"
#include "commands/records.h"

namespace nimo_bridge::commands {

namespace {

CommandResult saved_or_500(const support::Result<BridgeConfig>& saved) {
  // A failed save becomes a 500 carrying the error's message. A successful one answers JSON null,
  // the reply that every setter here returns.
  if (!saved) return std::unexpected(internal_error_json(saved.error().message));
  return nlohmann::json(nullptr);
}

}  // namespace

CommandResult is_onboarding_done(const nlohmann::json&, AppState& state) {
  return nlohmann::json(state.config_snapshot().onboarding_done);
}

CommandResult set_onboarding_done(const nlohmann::json& args, AppState& state) {
  // This uses plain decode rather than decode_or_400, so a decode failure falls back to true
  // instead of answering 400.
  auto decoded = decode<OnboardingArgs>(args);
  const bool done = decoded ? decoded->done.value_or(true) : true;
  return saved_or_500(
      state.update_config([done](BridgeConfig& config) { config.onboarding_done = done; }));
}

CommandResult get_ollama_host(const nlohmann::json&, AppState& state) {
  return nlohmann::json(state.ollama_base());
}

CommandResult set_ollama_host(const nlohmann::json& args, AppState& state) {
  auto decoded = decode_or_400<SetOllamaHost>(args);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return saved_or_500(state.update_config(
      [&host = decoded->host](BridgeConfig& config) { config.ollama_base = std::move(host); }));
}

}  // namespace nimo_bridge::commands
