#pragma once
// GET /ui/status: everything the status page shows, computed anew on every request. Every
// failure (a back-end that does not answer, an identity that cannot be loaded, no host name)
// becomes a value of the report; the route has no error reply.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "settings.h"
#include "state.h"
#include "support/http/message.h"

namespace nimo_bridge::routes {

struct UiBridgeInfo {
  std::string version;
  std::uint16_t port = 0;
  std::int64_t uptime_secs = 0;
};

struct UiPairingInfo {
  bool paired = false;
  std::string pairing_code;
  std::optional<std::string> host_name;
  std::optional<std::string> cloud_host;
};

struct BackendRow {
  std::string id;
  std::string name;
  std::string state;  // "running", "stopped" or "missing"
  std::optional<std::uint16_t> port;
  std::optional<std::string> detail;
  // Names of /cmd commands the page may post for this row.
  std::optional<std::string> install_cmd;
  std::optional<std::string> start_cmd;
  std::optional<std::string> stop_cmd;
  std::optional<std::string> open_cmd;
};

struct SystemRow {
  std::string id;
  std::string name;
  std::string state;
  std::optional<std::uint16_t> port;
  std::optional<std::string> detail;
};

struct UiStatus {
  UiBridgeInfo bridge;
  UiPairingInfo pairing;
  std::vector<BackendRow> backends;  // ollama, lmstudio, comfyui, searxng, drawthings, whisper
  std::vector<SystemRow> system;     // bridge, python
  std::string nimo_url;
};

/// The report as JSON: keys sorted at every level, every member present, absent values null.
[[nodiscard]] nlohmann::json to_json(const UiStatus& status);

/// The fixed places the report probes and checks. The defaults are the built-in ones; tests
/// point them at servers and folders of their own.
struct StatusTargets {
  std::string lmstudio_probe_url{settings::STATUS_LMSTUDIO_PROBE_URL};
  std::string searxng_probe_url{settings::STATUS_SEARXNG_PROBE_URL};
  std::string draw_things_probe_url{settings::STATUS_DRAW_THINGS_PROBE_URL};
  std::filesystem::path lmstudio_app{settings::LMSTUDIO_APP_PATH};
};

/// Builds the report: loads (or creates) the identity, then probes the five back-ends one
/// after another, each with its own time limit (500 ms, Draw Things 300 ms), and decides each
/// row's state from the answer and, failing that, from PATH and the file system.
[[nodiscard]] boost::asio::awaitable<UiStatus> build_ui_status(std::shared_ptr<AppState> state,
                                                               StatusTargets targets);

/// The route's handler: 200 with the report as "application/json".
[[nodiscard]] boost::asio::awaitable<support::http::Response> ui_status(
    std::shared_ptr<AppState> state);

/// The port written in a URL; none when it has none, when it is its scheme's default port, or
/// when the text does not parse as a URL.
[[nodiscard]] std::optional<std::uint16_t> explicit_url_port(std::string_view url);

}  // namespace nimo_bridge::routes
