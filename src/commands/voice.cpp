/*
 * Transcribes one Base64 recording per request. The request is checked (decoding, no NUL, no
 * option-like language or model), then the program is located, then the audio is decoded. The
 * audio is written to a scratch ".wav" with a fresh name under the cache folder, and "whisper-cli"
 * (or "whisper") runs on it with standard input closed and its output captured. The file is then
 * removed, and the trimmed standard output is the answer. whisper_status only reports whether a
 * program is found, and nothing is shared between requests.
 */
#include "commands/voice.h"

#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/args.h"
#include "commands/records.h"
#include "platform/folders.h"
#include "platform/program_lookup.h"
#include "support/base64.h"
#include "support/fs.h"
#include "support/sys/capture.h"
#include "support/sys/spawn.h"
#include "support/text.h"
#include "support/unicode_case.h"
#include "support/uuid.h"

namespace nimo_bridge::commands {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view not_installed =
    "whisper-cli not installed — frontend should fall back to Web Speech API";
constexpr std::string_view install_hint =
    "install whisper.cpp (brew install whisper-cpp / choco install whisper or build from source) "
    "and ensure "
    "`whisper-cli` is on PATH";

// The words of the transcriber's own Base64 decoder, which the frontend knows.
std::string reason_of(const support::base64::DecodeError& error) {
  using Kind = support::base64::DecodeError::Kind;
  // Three kinds return here; last_symbol, and any other value of the kind, fall through to the
  // shared text below the switch.
  switch (error.kind) {
    case Kind::symbol:
      // The byte is cast to unsigned so it prints as a decimal number, not a character: a '!' at
      // offset 4 gives "Invalid symbol 33, offset 4.".
      return fmt::format("Invalid symbol {}, offset {}.", unsigned{error.symbol}, error.offset);
    case Kind::length:
      return fmt::format("Invalid input length: {}", error.length);
    case Kind::padding:
      return "Invalid padding";
    case Kind::last_symbol:
      break;
  }
  return fmt::format("Invalid last symbol {}, offset {}.", unsigned{error.symbol}, error.offset);
}

/// The transcriber's arguments for one recording.
std::vector<std::string> whisper_args(const stdfs::path& audio, const TranscribeArgs& request) {
  // "-f" and the path always come first; "-l" and "-m" are added only when the request carries
  // them, and the fixed flags close the list, with "false" as its own argument after
  // "--print-colors".
  std::vector<std::string> args{"-f", audio.string()};
  if (request.language) {
    args.emplace_back("-l");
    args.push_back(*request.language);
  }
  if (request.model) {
    args.emplace_back("-m");
    args.push_back(*request.model);
  }
  for (const char* rest : {"--no-prints", "--print-colors", "false", "-otxt"})
    args.emplace_back(rest);
  return args;
}

}  // namespace

std::optional<stdfs::path> find_whisper_cli() {
  // "whisper-cli" wins when both names are on PATH; the second lookup runs only when the first
  // finds nothing.
  if (auto found = platform::find_in_path("whisper-cli")) return found;
  return platform::find_in_path("whisper");
}

std::expected<std::string, std::string> decode_audio_base64(std::string_view text) {
  auto decoded = support::base64::decode_detailed(text);
  // Only the reason text reaches the caller, which prefixes it with "invalid base64: ".
  if (!decoded) return std::unexpected(reason_of(decoded.error()));
  return std::move(*decoded);
}

stdfs::path transcribe_scratch_dir() {
  const stdfs::path cache = platform::cache_home().value_or(stdfs::path("."));
  return cache / "tavra" / "transcribe";
}

CommandResult whisper_status(const nlohmann::json&, AppState&) {
  if (auto found = find_whisper_cli())
    return nlohmann::json{{"available", true}, {"binary", support::fs::path_text(*found)}};
  return nlohmann::json{{"available", false}, {"binary", nullptr}, {"hint", install_hint}};
}

CommandResult transcribe(const nlohmann::json& args, AppState&, std::stop_token client_gone) {
  auto request = decode_or_400<TranscribeArgs>(args);
  if (!request) return std::unexpected(std::move(request).error());
  // The NUL checks run before the option-like checks, so a value failing both is refused for the
  // NUL.
  if (auto clean = refuse_nul("language", request->language); !clean)
    return std::unexpected(std::move(clean).error());
  if (auto clean = refuse_nul("model", request->model); !clean)
    return std::unexpected(std::move(clean).error());
  // "-l" and "-m" take the next argument as their value, unless it looks like an option itself.
  if (auto plain = refuse_option_like("language", request->language); !plain)
    return std::unexpected(std::move(plain).error());
  if (auto plain = refuse_option_like("model", request->model); !plain)
    return std::unexpected(std::move(plain).error());

  // The program is looked up before the audio is decoded, so a missing transcriber answers the
  // not-installed 400 even when the Base64 is bad.
  auto program = find_whisper_cli();
  if (!program) return std::unexpected(bad_request_json(std::string(not_installed)));

  auto audio = decode_audio_base64(request->audioBase64);
  if (!audio) return std::unexpected(bad_request_json("invalid base64: " + audio.error()));

  const stdfs::path folder = transcribe_scratch_dir();
  if (auto made = support::fs::create_dirs(folder); !made)
    return std::unexpected(internal_error_json(std::move(made.error().message)));

  // Without its four dashes a v4 UUID is 32 hex digits, so parallel requests write distinct
  // scratch files in the shared folder.
  std::string id = support::uuid_v4();
  std::erase(id, '-');
  const stdfs::path scratch = folder / (id + ".wav");
  if (auto written = support::fs::write_file_atomic(scratch, *audio); !written)
    return std::unexpected(internal_error_json(std::move(written.error().message)));

  support::sys::Command command{
      .program = support::sys::program_from_path(*program),
      .args = whisper_args(scratch, *request),
      .std_in = support::sys::Stdio::null(),
  };
  auto run = support::sys::capture_output(std::move(command), std::move(client_gone));
  // The scratch file is removed before the result is inspected, so a spawn failure, a failed run
  // and a success all leave no file behind; a failed removal is ignored.
  std::error_code ignored;
  stdfs::remove(scratch, ignored);

  // A program that could not be started and one that exited unsuccessfully give different 500
  // texts; the latter carries its standard error, decoded lossily.
  if (!run)
    return std::unexpected(
        internal_error_json(fmt::format("spawn whisper: {}", run.error().message)));
  if (!run->status.success())
    return std::unexpected(
        internal_error_json("whisper failed: " + support::text::lossy_utf8(run->std_err)));
  const std::string text = support::text::lossy_utf8(run->std_out);
  return nlohmann::json{{"text", std::string(support::text::trim_unicode(text))}};
}

}  // namespace nimo_bridge::commands
