/*
 * Reads, parses, renders and writes the bridge's settings file. Loading turns every failure into
 * the default settings and logs a warning only for text that fails to parse. Saving creates the
 * folder and replaces the file atomically.
 */
#include "config.h"

#include <nlohmann/json.hpp>

#include "platform/folders.h"
#include "support/fs.h"
#include "support/json.h"
#include "support/log.h"

namespace nimo_bridge {

namespace {

constexpr std::string_view config_log = "nimo_bridge::config";

using support::Result;

}  // namespace

std::filesystem::path config_path() { return platform::data_dir() / "config.json"; }

Result<BridgeConfig> parse_config(std::string_view text) {
  // The members are checked in the order they are written, so that the message names the first
  // bad one and says where it stands, as a syntax error does.
  auto config = support::record::decode_text<BridgeConfig>(
      text, {.positions = support::record::Positions::line_column});
  // The decoder's error, with its line and column, is passed on unchanged as the message.
  if (!config) return std::unexpected(support::Error{std::move(config.error())});
  return std::move(*config);
}

std::string render_config(const BridgeConfig& config) {
  // An ordered object keeps the keys in insertion order, which is the declared order of the
  // fields.
  nlohmann::ordered_json object;
  // An absent value is written as null, not left out, so every key appears in the file.
  auto text = [](const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  object["ollama_base"] = text(config.ollama_base);
  object["comfy_path"] = text(config.comfy_path);
  object["comfy_host"] = text(config.comfy_host);
  object["comfy_port"] = config.comfy_port ? nlohmann::ordered_json(*config.comfy_port)
                                           : nlohmann::ordered_json(nullptr);
  object["python_bin"] = text(config.python_bin);
  object["onboarding_done"] = config.onboarding_done;
  return support::json::dump_pretty(object);
}

BridgeConfig load_config() {
  auto text = support::fs::read_file(config_path());
  // Text that is not valid UTF-8 is treated like a missing file: defaults, with no warning.
  if (!text || !support::json::is_valid_utf8(*text)) return {};
  auto config = parse_config(*text);
  if (!config) {
    support::log::warn(config_log, "config.json malformed ({}); using defaults",
                       config.error().message);
    return {};
  }
  return *config;
}

Result<void> save_config(const BridgeConfig& config) {
  const auto path = config_path();
  // A failure to create the folder is returned as is, and nothing is written.
  if (auto made = support::fs::create_dirs(path.parent_path()); !made) return made;
  return support::fs::write_file_atomic(path, render_config(config));
}

}  // namespace nimo_bridge
