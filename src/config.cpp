#include "config.h"

#include <set>

#include <nlohmann/json.hpp>

#include "platform/folders.h"
#include "support/fs.h"
#include "support/json.h"
#include "support/log.h"

namespace nimo_bridge {

namespace {

constexpr std::string_view target = "nimo_bridge::config";
constexpr const char* field_names[] = {"ollama_base", "comfy_path", "comfy_host",
                                       "comfy_port", "python_bin", "onboarding_done"};
constexpr std::size_t field_count = std::size(field_names);

using nlohmann::json;
using support::Result;

Result<std::optional<std::string>> optional_text(const json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string())
    return support::fail("invalid type: {}, expected a string", support::json::describe_found(value));
  return value.get<std::string>();
}

Result<void> set_field(BridgeConfig& config, std::size_t index, const json& value) {
  switch (index) {
    case 0: case 1: case 2: case 4: {
      auto text = optional_text(value);
      if (!text) return std::unexpected(text.error());
      std::optional<std::string>* slots[] = {&config.ollama_base, &config.comfy_path,
                                             &config.comfy_host, nullptr, &config.python_bin};
      *slots[index] = std::move(*text);
      return {};
    }
    case 3: {
      if (value.is_null()) {
        config.comfy_port.reset();
        return {};
      }
      if (!value.is_number_integer())
        return support::fail("invalid type: {}, expected u16", support::json::describe_found(value));
      if (value.is_number_unsigned() ? value.get<std::uint64_t>() > 65535
                                     : value.get<std::int64_t>() < 0 || value.get<std::int64_t>() > 65535)
        return support::fail("invalid value: {}, expected u16", support::json::describe_found(value));
      config.comfy_port = static_cast<std::uint16_t>(value.get<std::int64_t>());
      return {};
    }
    case 5:
      if (!value.is_boolean())
        return support::fail("invalid type: {}, expected a boolean", support::json::describe_found(value));
      config.onboarding_done = value.get<bool>();
      return {};
  }
  return {};
}

}  // namespace

std::filesystem::path config_path() { return platform::data_dir() / "config.json"; }

Result<BridgeConfig> parse_config(std::string_view text) {
  // Duplicate keys are an error in this file; the parser's callback spots them on the way.
  std::optional<std::string> duplicate;
  std::set<std::string> seen;
  auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 1 && event == json::parse_event_t::key && !duplicate) {
      if (!seen.insert(parsed.get<std::string>()).second) duplicate = parsed.get<std::string>();
    }
    return true;
  };
  auto document = support::json::parse(text, watch);
  if (!document) return std::unexpected(document.error());
  if (duplicate) return support::fail("duplicate field `{}`", *duplicate);

  BridgeConfig config;
  if (document->is_object()) {
    for (std::size_t i = 0; i < field_count; ++i) {
      auto it = document->find(field_names[i]);
      if (it == document->end()) continue;
      if (auto set = set_field(config, i, *it); !set) return std::unexpected(set.error());
    }
    return config;
  }
  if (document->is_array()) {
    if (document->size() > field_count)
      return support::fail("invalid length {}, expected fewer elements in array", document->size());
    for (std::size_t i = 0; i < document->size(); ++i)
      if (auto set = set_field(config, i, (*document)[i]); !set) return std::unexpected(set.error());
    return config;
  }
  return support::fail("invalid type: {}, expected struct BridgeConfig",
                       support::json::describe_found(*document));
}

std::string render_config(const BridgeConfig& config) {
  nlohmann::ordered_json object;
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
  if (!text || !support::json::is_valid_utf8(*text)) return {};
  auto config = parse_config(*text);
  if (!config) {
    support::log::warn(target, "config.json malformed ({}); using defaults", config.error().message);
    return {};
  }
  return *config;
}

Result<void> save_config(const BridgeConfig& config) {
  const auto path = config_path();
  if (auto made = support::fs::create_dirs(path.parent_path()); !made) return made;
  return support::fs::write_file_atomic(path, render_config(config));
}

}  // namespace nimo_bridge
