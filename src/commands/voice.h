#pragma once
// Speech to text with the outside whisper.cpp command-line program, run to completion inside
// the request. Nothing is kept between requests.

#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/error.h"
#include "state.h"

namespace nimo_bridge::commands {

/// "whisper-cli" on PATH, else "whisper" on PATH, else none.
[[nodiscard]] std::optional<std::filesystem::path> find_whisper_cli();

/// Strict standard Base64 (padding required and canonical, no stray trailing bits). The error
/// is the reason shown after "invalid base64: ": "Invalid symbol {byte}, offset {offset}.",
/// "Invalid input length: {length}", "Invalid last symbol {byte}, offset {offset}." or
/// "Invalid padding", numbers in decimal. Which reason a bad text gets follows one fixed order
/// of checks, so the same text always gets the same reason.
[[nodiscard]] std::expected<std::string, std::string> decode_audio_base64(std::string_view text);

/// The folder that holds the recordings while they are transcribed: the cache home (or "."
/// without one) + "tavra" + "transcribe".
[[nodiscard]] std::filesystem::path transcribe_scratch_dir();

/// {"available": true, "binary": path} or {"available": false, "binary": null, "hint": text}.
[[nodiscard]] CommandResult whisper_status(const nlohmann::json& args, AppState& state);

/// {"text": the transcriber's standard output, trimmed}. The recording is written to a scratch
/// file of its own, which is removed whatever happens once it was written.
[[nodiscard]] CommandResult transcribe(const nlohmann::json& args, AppState& state,
                                       std::stop_token client_gone = {});

}  // namespace nimo_bridge::commands
