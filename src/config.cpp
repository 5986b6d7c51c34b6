#include "config.h"

#include <algorithm>
#include <iterator>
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
                                       "comfy_port",  "python_bin", "onboarding_done"};
constexpr std::size_t field_count = std::size(field_names);

using nlohmann::json;
using support::Result;

Result<std::optional<std::string>> optional_text(const json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string())
    return support::fail("invalid type: {}, expected a string",
                         support::json::describe_found(value));
  return value.get<std::string>();
}

Result<void> set_field(BridgeConfig& config, std::size_t index, const json& value) {
  switch (index) {
    case 0:
    case 1:
    case 2:
    case 4: {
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
        return support::fail("invalid type: {}, expected u16",
                             support::json::describe_found(value));
      if (value.is_number_unsigned()
              ? value.get<std::uint64_t>() > 65535
              : value.get<std::int64_t>() < 0 || value.get<std::int64_t>() > 65535)
        return support::fail("invalid value: {}, expected u16",
                             support::json::describe_found(value));
      config.comfy_port = static_cast<std::uint16_t>(value.get<std::int64_t>());
      return {};
    }
    case 5:
      if (!value.is_boolean())
        return support::fail("invalid type: {}, expected a boolean",
                             support::json::describe_found(value));
      config.onboarding_done = value.get<bool>();
      return {};
  }
  return {};
}

}  // namespace

std::filesystem::path config_path() { return platform::data_dir() / "config.json"; }

Result<BridgeConfig> parse_config(std::string_view text) {
  auto document = support::json::parse(text);
  if (!document) return std::unexpected(document.error());
  if (!document->is_object() && !document->is_array())
    return support::fail("invalid type: {}, expected struct BridgeConfig{}",
                         support::json::describe_found(*document),
                         support::json::at_text(support::json::position_at(
                             text, text.find_last_not_of(" \t\n\r") + 1)));

  // The members are checked one by one in the order they are written, so that the message
  // names the first bad one and says where it stands, as a syntax error does.
  BridgeConfig config;
  std::set<std::string> seen;
  const auto members = support::json::top_level_members(text);
  for (std::size_t n = 0; n < members.size(); ++n) {
    const support::json::MemberSpan& member = members[n];
    std::size_t index = n;
    if (document->is_object()) {
      auto key = support::json::parse(member.key);
      if (!key || !key->is_string()) continue;  // not reached: the document parsed
      const std::string& name = key->get_ref<const std::string&>();
      // Any key given twice fails the file, one that is not a field name too.
      if (!seen.insert(name).second)
        return support::fail(
            "duplicate field `{}`{}", name,
            support::json::at_text(support::json::position_at(text, member.key_end)));
      index =
          std::find(std::begin(field_names), std::end(field_names), name) - std::begin(field_names);
      if (index == field_count) continue;
    } else if (n == field_count) {
      return support::fail(
          "invalid length {}, expected fewer elements in array{}", members.size(),
          support::json::at_text(support::json::position_at(text, member.value_begin + 1)));
    }
    const std::string_view value_text =
        text.substr(member.value_begin, member.value_end - member.value_begin);
    auto value = support::json::parse(value_text);
    if (!value) return std::unexpected(value.error());  // not reached: the document parsed
    if (auto set = set_field(config, index, *value); !set) {
      // A value that is an array or an object is placed where it opens, any other where it ends.
      const bool nested = value->is_array() || value->is_object();
      return support::fail("{}{}", set.error().message,
                           support::json::at_text(support::json::position_at(
                               text, nested ? member.value_begin : member.value_end)));
    }
  }
  return config;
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
    support::log::warn(target, "config.json malformed ({}); using defaults",
                       config.error().message);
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
