/*
 * Finds, configures, starts, stops and probes a ComfyUI server. The folder, host and port are
 * written to the settings through AppState's update_config and read back by start_comfyui, which
 * builds the server's command line from them and keeps the spawned child in the comfyui_process
 * slot. stop_comfyui takes the child out of that slot and kills its process group. find_comfyui
 * prefers the configured folder, otherwise runs scan_for_comfyui over a few home folders and saves
 * what it finds. comfyui_status only reads the settings and asks the server over HTTP.
 */
#include "commands/comfyui.h"

#include <fcntl.h>

#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "commands/args.h"
#include "commands/process.h"
#include "commands/records.h"
#include "platform/folders.h"
#include "platform/program_lookup.h"
#include "support/fs.h"
#include "support/http/client.h"
#include "support/log.h"
#include "support/sys/file.h"
#include "support/sys/spawn.h"
#include "support/unicode_case.h"

namespace nimo_bridge::commands {

namespace {

namespace asio = boost::asio;
namespace client = support::http::client;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view comfyui_log = "nimo_bridge::commands::comfyui";
// Bounds the whole probe in comfyui_status; a server that has not answered within 3 s counts as
// not running.
constexpr auto status_time_limit = 3000ms;
// Folders at depths 0 to 3 are read: walk enters a subfolder only while depth + 1 < 4, so a root's
// great-grandchild folders are the deepest searched.
constexpr int scan_depth = 4;

using support::fs::entry_exists;

// Only existence is checked. set_comfyui_path, find_comfyui's configured case and start_comfyui
// use this test, not looks_like_comfyui.
bool has_main_py(const stdfs::path& folder) { return entry_exists(folder / "main.py"); }

// The shared error_code makes each check return false on failure instead of throwing; either
// marker is enough.
bool looks_like_comfyui(const stdfs::path& folder) {
  std::error_code ec;
  if (stdfs::is_directory(folder / "comfy", ec)) return true;
  return stdfs::is_regular_file(folder / "nodes.py", ec);
}

/// Depth-first walk below `folder` (at `depth`); the first ComfyUI folder found, if any.
std::optional<stdfs::path> walk(const stdfs::path& folder, int depth) {
  // A folder that cannot be opened yields nothing, so an unreadable folder is skipped instead of
  // ending the scan.
  auto reader = support::sys::FolderReader::open(AT_FDCWD, folder.c_str());
  if (!reader) return std::nullopt;
  while (auto entry = reader->next()) {
    // Entries come in the reader's order, so subfolders listed before main.py are searched first,
    // and a match found there wins over this folder.
    if (entry->name == "main.py" && looks_like_comfyui(folder)) return folder;
    // Links to folders are not entered.
    if (depth + 1 < scan_depth && reader->type_of(*entry) == support::sys::FileType::directory) {
      // The first match anywhere below ends the whole walk at once.
      if (auto found = walk(folder / std::string(entry->name), depth + 1)) return found;
    }
  }
  return std::nullopt;
}

// Settings that could not be written are reported as a 500 carrying the store's message.
CommandResult save_failed(const support::Error& error) {
  return std::unexpected(internal_error_json(error.message));
}

client::RequestSpec get_request(std::string url) {
  return client::RequestSpec{.method = "GET", .url = std::move(url)};
}

client::Options probe_options() { return client::Options{.timeout = status_time_limit}; }

// An unset path is reported as JSON null, not as an empty string.
nlohmann::json path_json(const std::optional<std::string>& path) {
  return path ? nlohmann::json(*path) : nlohmann::json(nullptr);
}

/// A relative interpreter path would count from the server's working folder; it is made to
/// count from the bridge's, where it was found.
std::string program_for(const std::string& interpreter) {
  // A bare name holds no slash and is looked up on PATH, so it is left as it is; only texts such
  // as "venv/bin/python" are rewritten.
  if (interpreter.find('/') == std::string::npos) return interpreter;
  stdfs::path path(interpreter);
  if (path.is_relative()) {
    std::error_code ec;
    stdfs::path absolute = stdfs::absolute(path, ec);
    // When absolute() fails, the text is passed on unchanged.
    if (!ec) return absolute.string();
  }
  return interpreter;
}

}  // namespace

stdfs::path venv_python(const stdfs::path& venv) { return venv / "bin" / "python"; }

std::optional<std::string> comfyui_python(const AppState& state, const stdfs::path& comfy_dir) {
  // A base interpreter is required even when the venv exists: without one the function returns
  // nullopt before the venv is looked at.
  std::optional<std::string> base = state.python_bin();
  if (!base) {
    if (auto found = platform::find_python_on_path()) base = support::fs::path_text(*found);
  }
  if (!base) return std::nullopt;
  const stdfs::path in_venv = venv_python(comfy_dir / "venv");
  // The venv interpreter wins whenever its file exists; it is not run to check that it works.
  if (entry_exists(in_venv)) return support::fs::path_text(in_venv);
  return base;
}

asio::awaitable<CommandResult> comfyui_status(nlohmann::json, std::shared_ptr<AppState> state) {
  std::string host = state->comfy_host();
  const std::uint16_t port = state->comfy_port();
  // host is formatted into the URL before it is moved into the answer below.
  client::RequestSpec request = get_request(fmt::format("http://{}:{}/system_stats", host, port));
  client::Options options = probe_options();
  // Only the status line matters; dropping the stream ends the transfer without the body.
  support::Result<client::StreamReply> reply =
      co_await client::open_stream(std::move(request), std::move(options));
  // A connection failure, a timeout or any status outside 200–299 all read as not running; no
  // other error is reported.
  const bool running = reply && reply->status >= 200 && reply->status <= 299;
  nlohmann::json answer{{"host", std::move(host)},
                        {"path", path_json(state->comfy_path())},
                        {"port", port},
                        {"running", running}};
  co_return answer;
}

std::optional<stdfs::path> scan_for_comfyui(const std::vector<stdfs::path>& roots) {
  // Roots are tried in the given order and the first hit stops the scan, so a match found while
  // walking the home folder is returned before Desktop, Documents and Downloads are tried as roots
  // of their own.
  for (const stdfs::path& root : roots) {
    std::error_code ec;
    if (!stdfs::is_directory(root, ec)) continue;
    if (auto found = walk(root, 0)) return found;
  }
  return std::nullopt;
}

CommandResult find_comfyui(const nlohmann::json&, AppState& state) {
  // A configured folder is accepted with only main.py present; the stricter comfy/nodes.py test
  // applies only to scan results.
  if (auto configured = state.comfy_path(); configured && has_main_py(stdfs::path(*configured)))
    return nlohmann::json{{"path", *configured}, {"source", "config"}};
  const stdfs::path home = platform::home_dir();
  auto found = scan_for_comfyui({home, home / "Desktop", home / "Documents", home / "Downloads"});
  if (!found) return nlohmann::json{{"path", nullptr}};
  std::string text = support::fs::path_text(*found);
  // A save failure is only logged and the scan result is still returned, so the next call scans
  // again.
  if (auto saved = state.update_config([&text](BridgeConfig& config) { config.comfy_path = text; });
      !saved)
    support::log::warn(comfyui_log, "could not save comfy_path {} to config.json: {}", text,
                       saved.error().message);
  return nlohmann::json{{"path", std::move(text)}, {"source", "scan"}};
}

CommandResult set_comfyui_path(const nlohmann::json& args, AppState& state) {
  auto decoded = decode_or_400<SetPathArgs>(args);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  // Runs before has_main_py, so text holding a NUL never reaches the filesystem test.
  if (auto clean = refuse_nul("path", decoded->path); !clean)
    return std::unexpected(std::move(clean).error());
  if (!has_main_py(stdfs::path(decoded->path)))
    return std::unexpected(bad_request_json(fmt::format("no main.py at {}", decoded->path)));
  // The path is stored as given, neither made absolute nor normalised.
  const std::string& path = decoded->path;
  if (auto saved = state.update_config([&path](BridgeConfig& config) { config.comfy_path = path; });
      !saved)
    return save_failed(saved.error());
  return nlohmann::json{{"ok", true}, {"path", path}};
}

CommandResult set_comfyui_host(const nlohmann::json& args, AppState& state) {
  auto decoded = decode_or_400<SetHostArgs>(args);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  // Unicode whitespace is trimmed before the checks, so "  localhost " is stored as "localhost";
  // refusing ":" also refuses IPv6 literals and host:port text.
  const std::string host(support::text::trim_unicode(decoded->host));
  if (host.empty() || host.find_first_of("/ :") != std::string::npos ||
      host.find('\0') != std::string::npos)
    return std::unexpected(bad_request_json("host must be a plain hostname or IP"));
  if (auto saved = state.update_config([&host](BridgeConfig& config) { config.comfy_host = host; });
      !saved)
    return save_failed(saved.error());
  return nlohmann::json{{"host", host}, {"ok", true}};
}

CommandResult set_comfyui_port(const nlohmann::json& args, AppState& state) {
  auto decoded = decode_or_400<SetPortArgs>(args);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  const std::uint16_t port = decoded->port;
  // 0 is the only value refused here.
  if (port == 0) return std::unexpected(bad_request_json("port must be > 0"));
  if (auto saved = state.update_config([port](BridgeConfig& config) { config.comfy_port = port; });
      !saved)
    return save_failed(saved.error());
  return nlohmann::json{{"ok", true}, {"port", port}};
}

CommandResult start_comfyui(const nlohmann::json&, AppState& state) {
  // Held from the test to the store, so two requests cannot start two servers.
  return state.comfyui_process.with_locked(
      [&state](std::optional<support::sys::Child>& slot) -> CommandResult {
        // A child in the slot counts as running whether or not it has exited since; only
        // stop_comfyui empties the slot.
        if (slot) return nlohmann::json{{"already_running", true}, {"ok", true}};
        auto configured = state.comfy_path();
        if (!configured)
          return std::unexpected(
              bad_request_json("ComfyUI path not set — run install_comfyui or set_comfyui_path"));
        const stdfs::path folder(*configured);
        if (!has_main_py(folder))
          return std::unexpected(bad_request_json(fmt::format("no main.py at {}", *configured)));
        // The interpreter is chosen afresh on each start, so a venv created after the folder was
        // configured is picked up.
        auto python = comfyui_python(state, folder);
        if (!python)
          return std::unexpected(bad_request_json("Python not available — run install_python"));

        // --listen takes the configured host, so the server binds to whatever host the settings
        // name.
        support::sys::Command command{
            .program = program_for(*python),
            .args = {"main.py", "--listen", state.comfy_host(), "--port",
                     std::to_string(state.comfy_port())},
            .cwd = folder,
            .std_in = support::sys::Stdio::inherit(),
            // The bridge shows the server's output nowhere; /dev/null takes it all, so no pipe of
            // ours can fill up and stall the server.
            .std_out = support::sys::Stdio::null(),
            .std_err = support::sys::Stdio::null(),
        };
        // Makes the child lead a new process group, which lets stop_comfyui kill the server
        // together with everything it started.
        setpgid_pre_exec(command);
        // A failed spawn returns before the slot is touched, so the slot stays empty.
        auto child = support::sys::spawn(command);
        if (!child)
          return std::unexpected(
              internal_error_json(fmt::format("spawn ComfyUI: {}", child.error().message)));
        // The pid is read before the child is moved into the slot.
        const int pid = child->pid();
        slot.emplace(std::move(*child));
        support::log::info(comfyui_log, "ComfyUI started pid={} at {}", pid, *configured);
        return nlohmann::json{{"ok", true}, {"pid", pid}};
      });
}

CommandResult stop_comfyui(const nlohmann::json&, AppState& state) {
  // The child is taken out under the lock, and the lock is released before the kill. Of two
  // concurrent stops only one receives the child; the other reports was_running false.
  std::optional<support::sys::Child> child = state.comfyui_process.with_locked(
      [](std::optional<support::sys::Child>& slot) { return std::exchange(slot, std::nullopt); });
  if (!child) return nlohmann::json{{"ok", true}, {"was_running", false}};
  kill_process_group(*child);
  return nlohmann::json{{"ok", true}, {"was_running", true}};
}

}  // namespace nimo_bridge::commands
