#include "commands/voice.h"

#include <array>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/args.h"
#include "commands/records.h"
#include "platform/folders.h"
#include "platform/program_lookup.h"
#include "support/fs.h"
#include "support/sys/capture.h"
#include "support/sys/spawn.h"
#include "support/text.h"
#include "support/unicode_case.h"
#include "support/uuid.h"

namespace nimo_bridge::commands {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view not_installed =
    "whisper-cli not installed — frontend should fall back to Web Speech API";
constexpr std::string_view install_hint =
    "install whisper.cpp (brew install whisper-cpp / choco install whisper or build from source) "
    "and ensure "
    "`whisper-cli` is on PATH";

constexpr std::uint8_t invalid = 0xff;
constexpr char pad = '=';

constexpr std::array<std::uint8_t, 256> decode_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = invalid;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}
constexpr auto table = decode_table();

std::uint8_t value_of(char c) { return table[static_cast<unsigned char>(c)]; }

std::string invalid_symbol(std::size_t offset, char c) {
  return fmt::format("Invalid symbol {}, offset {}.",
                     static_cast<unsigned>(static_cast<unsigned char>(c)), offset);
}

/// The transcriber's arguments for one recording.
std::vector<std::string> whisper_args(const fs::path& audio, const TranscribeArgs& request) {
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

std::optional<fs::path> find_whisper_cli() {
  if (auto found = platform::find_in_path("whisper-cli")) return found;
  return platform::find_in_path("whisper");
}

std::expected<std::string, std::string> decode_audio_base64(std::string_view text) {
  const std::size_t length = text.size();
  const std::size_t rem = length % 4;
  // A lone last character that is no symbol at all is reported as such before the length.
  if (rem == 1 && text.back() != pad && value_of(text.back()) == invalid)
    return std::unexpected(invalid_symbol(length - 1, text.back()));

  // Every quad but the last is plain symbols; the last (1 to 4 characters) may hold padding.
  std::size_t body = length - rem;
  if (rem == 0) body = body >= 4 ? body - 4 : 0;
  std::string out;
  out.reserve(length / 4 * 3 + 3);
  for (std::size_t quad = 0; quad < body; quad += 4) {
    std::uint32_t bits = 0;
    for (std::size_t i = quad; i < quad + 4; ++i) {
      const std::uint8_t value = value_of(text[i]);
      if (value == invalid) return std::unexpected(invalid_symbol(i, text[i]));
      bits = bits << 6 | value;
    }
    out.push_back(static_cast<char>(bits >> 16));
    out.push_back(static_cast<char>(bits >> 8 & 0xff));
    out.push_back(static_cast<char>(bits & 0xff));
  }

  std::array<std::uint8_t, 4> morsels{};
  std::size_t symbols = 0;
  std::size_t paddings = 0;
  std::size_t first_pad = 0;
  char last_symbol = 0;
  for (std::size_t i = body; i < length; ++i) {
    const char c = text[i];
    if (c == pad) {
      // Padding may only follow the second or third symbol of the quad.
      if (i - body < 2) return std::unexpected(invalid_symbol(i, c));
      if (paddings == 0) first_pad = i;
      ++paddings;
      continue;
    }
    if (paddings > 0) return std::unexpected(invalid_symbol(first_pad, pad));
    const std::uint8_t value = value_of(c);
    if (value == invalid) return std::unexpected(invalid_symbol(i, c));
    last_symbol = c;
    morsels[symbols++] = value;
  }
  if (length > 0 && symbols < 2)
    return std::unexpected(fmt::format("Invalid input length: {}", body + symbols));
  if ((paddings + symbols) % 4 != 0) return std::unexpected(std::string("Invalid padding"));

  const std::size_t bytes = symbols * 6 / 8;
  const std::uint32_t bits = std::uint32_t{morsels[0]} << 26 | std::uint32_t{morsels[1]} << 20 |
                             std::uint32_t{morsels[2]} << 14 | std::uint32_t{morsels[3]} << 8;
  const std::uint32_t unused = bytes == 0 ? ~std::uint32_t{0} : ~std::uint32_t{0} >> (bytes * 8);
  if ((bits & unused) != 0)
    return std::unexpected(fmt::format(
        "Invalid last symbol {}, offset {}.",
        static_cast<unsigned>(static_cast<unsigned char>(last_symbol)), body + symbols - 1));
  for (std::size_t i = 0; i < bytes; ++i)
    out.push_back(static_cast<char>(bits >> (24 - 8 * i) & 0xff));
  return out;
}

fs::path transcribe_scratch_dir() {
  const fs::path cache = platform::cache_home().value_or(fs::path("."));
  return cache / "tavra" / "transcribe";
}

CommandResult whisper_status(const nlohmann::json&, AppState&) {
  if (auto found = find_whisper_cli())
    return nlohmann::json{{"available", true}, {"binary", support::fs::path_text(*found)}};
  return nlohmann::json{{"available", false}, {"binary", nullptr}, {"hint", install_hint}};
}

CommandResult transcribe(const nlohmann::json& args, AppState&) {
  auto request = decode_or_400<TranscribeArgs>(args);
  if (!request) return std::unexpected(std::move(request.error()));
  if (auto clean = refuse_nul("language", request->language); !clean)
    return std::unexpected(std::move(clean.error()));
  if (auto clean = refuse_nul("model", request->model); !clean)
    return std::unexpected(std::move(clean.error()));
  // "-l" and "-m" take the next argument as their value, unless it looks like an option itself.
  if (auto plain = refuse_option_like("language", request->language); !plain)
    return std::unexpected(std::move(plain.error()));
  if (auto plain = refuse_option_like("model", request->model); !plain)
    return std::unexpected(std::move(plain.error()));

  auto program = find_whisper_cli();
  if (!program) return std::unexpected(bad_request_json(std::string(not_installed)));

  auto audio = decode_audio_base64(request->audioBase64);
  if (!audio) return std::unexpected(bad_request_json("invalid base64: " + audio.error()));

  const fs::path folder = transcribe_scratch_dir();
  if (auto made = support::fs::create_dirs(folder); !made)
    return std::unexpected(internal_error_json(std::move(made.error().message)));

  std::string id = support::uuid_v4();
  std::erase(id, '-');
  const fs::path scratch = folder / (id + ".wav");
  if (auto written = support::fs::write_file_atomic(scratch, *audio); !written)
    return std::unexpected(internal_error_json(std::move(written.error().message)));

  support::sys::Command command{
      .program = support::sys::program_from_path(*program),
      .args = whisper_args(scratch, *request),
      .std_in = support::sys::Stdio::null(),
  };
  auto run = support::sys::capture_output(std::move(command));
  std::error_code ignored;
  fs::remove(scratch, ignored);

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
