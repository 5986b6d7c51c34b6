/*
 * Builds the status page's report on each request. build_ui_status fills in the bridge and pairing
 * facts, then probes each back-end with a short GET in a fixed order, and hands each answer to a
 * row builder. Each row builder turns that answer, or failing it a PATH or file-system look-up,
 * into "running", "stopped" or "missing", along with the /cmd commands that fit that state.
 * to_json then turns the finished UiStatus into the body that ui_status sends. No state is kept
 * between requests; everything is read anew from AppState, the environment and the disk.
 */
#include "routes/ui_status.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "pairing.h"
#include "platform/folders.h"
#include "platform/hostname.h"
#include "platform/program_lookup.h"
#include "routes/health.h"
#include "support/asio_frame_warning.h"
#include "support/http/client.h"
#include "support/http/url.h"
#include "support/json.h"
#include "support/text.h"
#include "support/time.h"

namespace nimo_bridge::routes {

namespace asio = boost::asio;
namespace client = support::http::client;

namespace {

using namespace std::chrono_literals;

// Pairing code shown when the identity holds none or cannot be loaded.
constexpr std::string_view no_code = "\u2014";
// The probes run one after another, so a page where none answers waits up to about 4 × 500 + 300 =
// 2300 ms.
constexpr std::chrono::milliseconds probe_limit = 500ms;
constexpr std::chrono::milliseconds draw_things_limit = 300ms;

constexpr std::string_view running = "running";
constexpr std::string_view stopped = "stopped";
constexpr std::string_view missing = "missing";

// An empty optional becomes JSON null, so the key is still written.
template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

/// An environment variable that is set and valid text.
std::optional<std::string> env_text(const char* name) {
  // A variable holding invalid UTF-8 is treated as unset, the same as one that is missing.
  const char* value = std::getenv(name);
  if (!value || !support::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool on_path(std::string_view program) { return platform::find_in_path(program).has_value(); }

bool path_exists(const std::filesystem::path& path) {
  // The error_code overload turns a failing look-up, such as a permission error, into "absent"
  // instead of throwing.
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool folder_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

/// A GET that counts as answered only with a 2xx status. The body is never read: dropping the
/// stream right after the head ends the transfer.
asio::awaitable<bool> answers(std::string url, std::chrono::milliseconds limit) {
  // Named arguments: GCC 12 destroys braced temporaries of a co_await expression twice.
  client::RequestSpec request;
  request.url = std::move(url);
  client::Options options;
  options.timeout = limit;
  // A failed connection, a timeout or a non-2xx head all count as not answering; a 3xx redirect is
  // not followed and counts as a no.
  auto reply = co_await client::open_stream(std::move(request), std::move(options));
  co_return reply && reply->status >= 200 && reply->status <= 299;
}

std::string ollama_probe_url(std::string_view base) {
  base = support::text::without_trailing_slashes(base);
  return fmt::format("{}/api/version", base);
}

// Ollama gets no start or stop commands. It is stopped when the program is on PATH but not
// answering.
BackendRow ollama_row(bool answering, const std::string& base) {
  return BackendRow{
      .id = "ollama",
      .name = "Ollama",
      .state = std::string(answering           ? running
                           : on_path("ollama") ? stopped
                                               : missing),
      .port = explicit_url_port(base),
      .install_cmd = "install_ollama",
  };
}

/// Rows whose server the bridge can start and stop: a start command unless missing, a stop
/// command only while running.
void add_start_stop(BackendRow& row, std::string_view start, std::string_view stop) {
  // A missing row gets no commands, a stopped row only start, and a running row both start and
  // stop.
  if (row.state != missing) row.start_cmd = std::string(start);
  if (row.state == running) row.stop_cmd = std::string(stop);
}

// The app bundle path counts as installed even when the lms program is not on PATH.
BackendRow lmstudio_row(bool answering, const std::filesystem::path& app) {
  BackendRow row{
      .id = "lmstudio",
      .name = "LM Studio",
      .state = std::string(answering                            ? running
                           : on_path("lms") || path_exists(app) ? stopped
                                                                : missing),
      .port = settings::LMSTUDIO_SERVER_PORT,
      .install_cmd = "install_lmstudio",
  };
  add_start_stop(row, "start_lmstudio_server", "stop_lmstudio_server");
  return row;
}

// A configured ComfyUI path is the only sign of an install; the port passed in is the one that was
// probed.
BackendRow comfyui_row(bool answering, std::uint16_t port, bool path_set) {
  BackendRow row{
      .id = "comfyui",
      .name = "ComfyUI",
      .state = std::string(answering  ? running
                           : path_set ? stopped
                                      : missing),
      .port = port,
      .install_cmd = "install_comfyui",
  };
  add_start_stop(row, "start_comfyui", "stop_comfyui");
  return row;
}

BackendRow searxng_row(bool answering) {
  // Both look-ups happen whatever the probe said.
  const bool program = on_path("searxng-run");
  const auto home = platform::data_home();
  // With no data home, the folder check counts as false.
  const bool folder = home && folder_exists(*home / "nimo-bridge" / "searxng");
  return BackendRow{
      .id = "searxng",
      .name = "Searxng",
      .state = std::string(answering           ? running
                           : program || folder ? stopped
                                               : missing),
      .port = settings::SEARXNG_PORT,
      .install_cmd = "install_searxng",
  };
}

// Draw Things is never "stopped", since nothing here tells an idle install from no install. It
// offers only an open command and is marked "optional" while silent.
BackendRow draw_things_row(bool answering) {
  BackendRow row{
      .id = "drawthings",
      .name = "Draw Things",
      .state = std::string(answering ? running : missing),
      .port = settings::DRAW_THINGS_PORT,
      .open_cmd = "open_draw_things_pointer",
  };
  if (!answering) row.detail = "optional";
  return row;
}

/// Whisper is never probed: "running" only says that its program is installed.
BackendRow whisper_row() {
  return BackendRow{
      .id = "whisper",
      .name = "Whisper",
      .state = std::string(on_path("whisper-cli") || on_path("whisper") ? running : missing),
      .detail = "local cli",
  };
}

// A configured python_bin wins and is shown as the detail. Failing that, a Python found on PATH
// shows "system"; otherwise the row is missing.
std::vector<SystemRow> system_rows(const std::optional<std::string>& python_bin) {
  SystemRow python{.id = "python", .name = "Python", .state = std::string(missing)};
  if (python_bin) {
    python.state = running;
    python.detail = *python_bin;
  } else if (platform::find_python_on_path()) {
    python.state = running;
    python.detail = "system";
  }
  return {
      SystemRow{.id = "bridge",
                .name = "Bridge",
                .state = std::string(running),
                .port = settings::LISTEN_PORT,
                .detail = fmt::format("v{}", settings::VERSION)},
      std::move(python),
  };
}

UiPairingInfo pairing_info() {
  UiPairingInfo pairing{.paired = false, .pairing_code = std::string(no_code)};
  if (auto identity = load_or_create_identity()) {
    // A pairing code still being held means pairing has not finished, so paired requires a bridge
    // id and no code.
    pairing.paired = identity->bridge_id.has_value() && !identity->pairing_code.has_value();
    if (identity->pairing_code) pairing.pairing_code = *identity->pairing_code;
  }
  // When the host name cannot be read, host_name stays empty and is written as null.
  if (auto name = platform::host_name()) pairing.host_name = std::move(*name);
  // TAVRA_CLOUD_URL overrides the built-in web app origin.
  pairing.cloud_host = env_text("TAVRA_CLOUD_URL").value_or(std::string(settings::WEB_APP_ORIGIN));
  return pairing;
}

// All optional columns are written, and each absent one becomes null.
nlohmann::json row_json(const BackendRow& row) {
  return {{"id", row.id},
          {"name", row.name},
          {"state", row.state},
          {"port", or_null(row.port)},
          {"detail", or_null(row.detail)},
          {"install_cmd", or_null(row.install_cmd)},
          {"start_cmd", or_null(row.start_cmd)},
          {"stop_cmd", or_null(row.stop_cmd)},
          {"open_cmd", or_null(row.open_cmd)}};
}

nlohmann::json row_json(const SystemRow& row) {
  return {{"id", row.id},
          {"name", row.name},
          {"state", row.state},
          {"port", or_null(row.port)},
          {"detail", or_null(row.detail)}};
}

}  // namespace

std::optional<std::uint16_t> explicit_url_port(std::string_view url) {
  // Read as the probe's client reads the URL, so the port shown is the one probed.
  auto parsed = support::http::url::parse(url);
  if (!parsed || !parsed->port) return std::nullopt;
  // The scheme's default port is hidden, so a URL written with ":443" on https shows no port.
  if (parsed->default_port == *parsed->port) return std::nullopt;
  return parsed->port;
}

nlohmann::json to_json(const UiStatus& status) {
  // Arrays keep push order, so the rows appear in the order build_ui_status added them.
  nlohmann::json backends = nlohmann::json::array();
  for (const auto& row : status.backends) backends.push_back(row_json(row));
  nlohmann::json system = nlohmann::json::array();
  for (const auto& row : status.system) system.push_back(row_json(row));
  return {
      {"bridge",
       {{"version", status.bridge.version},
        {"port", status.bridge.port},
        {"uptime_secs", status.bridge.uptime_secs}}},
      {"pairing",
       {{"paired", status.pairing.paired},
        {"pairing_code", status.pairing.pairing_code},
        {"host_name", or_null(status.pairing.host_name)},
        {"cloud_host", or_null(status.pairing.cloud_host)}}},
      {"backends", std::move(backends)},
      {"system", std::move(system)},
      {"nimo_url", status.nimo_url},
  };
}

ASIO_FRAME_WARNING_OFF
asio::awaitable<UiStatus> build_ui_status(std::shared_ptr<AppState> state, StatusTargets targets) {
  UiStatus status;
  status.bridge = UiBridgeInfo{
      .version = std::string(settings::VERSION),
      .port = settings::LISTEN_PORT,
      .uptime_secs = uptime_secs(state->started_at, support::time::now()),
  };
  // This may create and store the identity on its first call, before any probe runs.
  status.pairing = pairing_info();

  // One probe after another, never side by side.
  const std::string base = state->ollama_base();
  // A single flag is reused for each probe in turn; each row is built right after its own probe.
  bool answering = false;
  // A base that is not a URL is not handed to the client, which would guess a scheme for it.
  if (support::http::url::parse(base))
    answering = co_await answers(ollama_probe_url(base), probe_limit);
  status.backends.push_back(ollama_row(answering, base));

  answering = co_await answers(targets.lmstudio_probe_url, probe_limit);
  status.backends.push_back(lmstudio_row(answering, targets.lmstudio_app));

  // The port is read once so that the probed URL and the shown port cannot differ if the settings
  // change mid-report.
  const std::uint16_t comfy_port = state->comfy_port();
  answering = co_await answers(
      fmt::format("http://{}:{}/system_stats", state->comfy_host(), comfy_port), probe_limit);
  status.backends.push_back(comfyui_row(answering, comfy_port, state->comfy_path().has_value()));

  answering = co_await answers(targets.searxng_probe_url, probe_limit);
  status.backends.push_back(searxng_row(answering));

  answering = co_await answers(targets.draw_things_probe_url, draw_things_limit);
  status.backends.push_back(draw_things_row(answering));

  // Whisper is checked only on PATH, with no network wait.
  status.backends.push_back(whisper_row());
  status.system = system_rows(state->python_bin());
  // NIMO_APP_URL overrides the built-in web app origin for the page's link.
  status.nimo_url = env_text("NIMO_APP_URL").value_or(std::string(settings::WEB_APP_ORIGIN));
  co_return status;
}
ASIO_FRAME_WARNING_ON

asio::awaitable<support::http::Response> ui_status(std::shared_ptr<AppState> state) {
  StatusTargets targets;  // named: GCC 12 mishandles braced temporaries in a co_await
  // A default-constructed StatusTargets uses the built-in probe URLs and LM Studio path.
  UiStatus status = co_await build_ui_status(std::move(state), std::move(targets));
  // The report always returns 200, because every failure has already become a value inside it.
  co_return support::http::Response::json_text(200, support::json::dump_compact(to_json(status)));
}

}  // namespace nimo_bridge::routes
