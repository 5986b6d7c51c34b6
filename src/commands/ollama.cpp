/*
 * Backs the Ollama commands. Pull registration and cancellation share the `model_pulls` map of
 * cancellation tokens, and the running-models call is one short GET whose answer is relayed as is.
 * The library search fetches the public search page and scrapes model names from its links with a
 * regex. Installing runs on a thread started through start_installer: run_ollama_install tries
 * Homebrew first and otherwise hands the same tracker to run_install_script. That function
 * downloads the script into a fresh private folder, runs it through sh with its output streamed
 * into the tracker, and deletes the folder. Every install path ends by calling either complete or
 * fail on the tracker.
 */
#include "commands/ollama.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/args.h"
#include "commands/process.h"
#include "commands/records.h"
#include "commands/search.h"
#include "install_state.h"
#include "platform/program_lookup.h"
#include "settings.h"
#include "support/asio_frame_warning.h"
#include "support/fs.h"
#include "support/http/body.h"
#include "support/http/client.h"
#include "support/json.h"
#include "support/regex.h"
#include "support/sys/capture.h"
#include "support/sys/spawn.h"
#include "support/text.h"
#include "support/uuid.h"

namespace nimo_bridge::commands {

namespace {

namespace asio = boost::asio;
namespace client = support::http::client;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using support::text::lossy_utf8;

constexpr auto running_models_time_limit = 3s;
constexpr auto library_search_time_limit = 10s;
constexpr std::string_view library_user_agent = "nimo-bridge/0.1";

// A model link of the library's search page; the name is group 1.
constexpr std::string_view model_link_pattern =
    R"re(<a[^>]+href="/library/([a-zA-Z0-9_\.\-]+)"[^>]*>(.*?)</a>)re";
// Only this many matches are examined, duplicates included, so fewer than 40 names can come back
// even when the page links to more models.
constexpr std::size_t model_links_examined = 40;

constexpr std::string_view brew_hint = "brew install ollama";

using support::fs::path_text;

nlohmann::json empty_models() { return nlohmann::json{{"models", nlohmann::json::array()}}; }

// Compiled once on first use. If the pattern fails to compile this returns null, and model_list
// then answers an empty list rather than an error.
const support::Regex* model_link_regex() {
  static const support::Result<support::Regex> compiled =
      support::Regex::compile(model_link_pattern);
  return compiled ? &*compiled : nullptr;
}

/// The names of the first 40 model links of `page`, each once, in the order of first sight.
nlohmann::json model_list(std::string_view page) {
  std::vector<std::string> names;
  const support::Regex* pattern = model_link_regex();
  std::array<std::string_view, 2> groups;
  std::size_t from = 0;
  for (std::size_t seen = 0;
       pattern && seen < model_links_examined && pattern->find(page, from, groups); ++seen) {
    // The next search starts where the whole match (group 0) ended, so one link is never matched
    // twice; a match that ends at byte 180 of the page sets `from` to 180.
    from = static_cast<std::size_t>(groups[0].data() + groups[0].size() - page.data());
    const std::string_view name = groups[1];
    // A duplicate is found by a linear scan, which stays cheap at 40 entries. A skipped duplicate
    // still counts toward the 40, because `seen` is advanced by the loop header.
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.emplace_back(name);
  }
  nlohmann::json models = nlohmann::json::array();
  for (auto& name : names) models.push_back(nlohmann::json{{"name", std::move(name)}});
  return nlohmann::json{{"models", std::move(models)}};
}

client::RequestSpec library_search_request(const std::string& library_base,
                                           const std::string& query) {
  // The query is percent-encoded here and otherwise sent as given.
  return client::RequestSpec{
      .method = "GET",
      .url = fmt::format("{}/search?q={}", library_base, encode_query_value(query))};
}

client::Options library_search_options() {
  return client::Options{.timeout = library_search_time_limit,
                         .user_agent = std::string(library_user_agent)};
}

CommandError search_failed(std::string_view what, const support::Error& error) {
  return internal_error_json(fmt::format("{}: {}", what, error.message));
}

/// Text for a shell command line that stands for exactly `text`.
std::string shell_quoted(std::string_view text) {
  // Single quotes make the shell take every byte literally. An embedded quote closes the quoting,
  // is emitted escaped and reopens it, so it's becomes 'it'\''s'.
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out += "'";
  return out;
}

/// A new folder that only this user can enter, for the downloaded install script.
support::Result<stdfs::path> make_private_folder() {
  std::error_code ec;
  const stdfs::path base = stdfs::temp_directory_path(ec);
  if (ec) return std::unexpected(support::os_error(ec.value()));
  std::string name = support::uuid_v4();
  // The dashes of the UUID are dropped so that the folder name ends in one plain hex token.
  std::erase(name, '-');
  const stdfs::path folder = base / ("bridge-ollama-install-" + name);
  // Creating a fresh name fails rather than reuse a folder someone else made.
  if (!stdfs::create_directory(folder, ec) || ec)
    return std::unexpected(support::os_error(ec ? ec.value() : EEXIST));
  // Owner-only read, write and search (mode 0700) replaces whatever mode the folder was created
  // with. If that mode cannot be set, the folder is removed and no looser folder is left behind.
  stdfs::permissions(folder, stdfs::perms::owner_all, stdfs::perm_options::replace, ec);
  if (ec) {
    std::error_code ignored;
    stdfs::remove_all(folder, ignored);
    return std::unexpected(support::os_error(ec.value()));
  }
  return folder;
}

/// The shell command that downloads the script into `script` (https only, TLS 1.2 or later,
/// failing on an HTTP error) and runs it from there once the download succeeded.
std::string install_script_command(const stdfs::path& script) {
  const std::string quoted = shell_quoted(script.native());
  // {0} appears twice so that the same quoted path is both curl's output file and sh's argument.
  // The && keeps sh from running after a failed download, and -f makes curl exit non-zero on an
  // HTTP error status.
  return fmt::format("curl --proto =https --tlsv1.2 -fsSL -o {0} {1} && sh {0}", quoted,
                     settings::OLLAMA_INSTALL_SCRIPT_URL);
}

/// Runs `command_text` under sh with both output streams read into the tracker; the text of a
/// failure is the tracker's final message.
support::Result<support::sys::ExitStatus> run_logged_shell(const JobTracker& tracker,
                                                           const std::string& command_text) {
  // Standard input comes from the bridge, while both output streams are left for
  // run_piped_to_status to read into the tracker; "spawn install.sh" is the label it is given for
  // a spawn failure.
  support::sys::Command command{
      .program = "sh",
      .args = {"-c", command_text},
      .std_in = support::sys::Stdio::inherit(),
  };
  return run_piped_to_status(tracker, std::move(command), "spawn install.sh");
}

/// The install script: its outcome as the tracker's final line.
void run_install_script(JobTracker& tracker) {
  auto folder = make_private_folder();
  // A folder error fails the job before any download is attempted, with the same "spawn
  // install.sh" prefix that a spawn failure carries.
  if (!folder) return tracker.fail(fmt::format("spawn install.sh: {}", folder.error().message));
  const std::string command_text = install_script_command(*folder / "install.sh");
  tracker.push_line("running " + command_text);
  auto status = run_logged_shell(tracker, command_text);
  std::error_code ignored;
  // The folder is removed whatever the outcome, and before the status is examined. Errors from the
  // removal are ignored.
  stdfs::remove_all(*folder, ignored);

  if (!status) return tracker.fail(status.error().message);
  if (!status->success())
    return tracker.fail(fmt::format("install.sh exited {}", exit_code_text(*status)));
  // A zero exit is not enough: the job completes only once `ollama` is found on PATH, and the path
  // found is reported.
  if (auto found = platform::find_in_path("ollama"))
    return tracker.complete(fmt::format("Ollama ready at {}", path_text(*found)));
  tracker.fail("install.sh succeeded but `ollama` is still not on PATH");
}

}  // namespace

CommandResult cancel_model_pull(const nlohmann::json& args, AppState& state) {
  auto decoded = decode_or_400<CancelArgs>(args);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  // The lookup, the cancel and the erase happen under one lock, so two concurrent cancels of one
  // id cannot both find the entry. The token is a shared_ptr, so setting it still reaches any
  // other holder after the map entry is gone.
  const bool removed = state.model_pulls.with_locked([&id = decoded->id](auto& pulls) {
    auto entry = pulls.find(id);
    if (entry == pulls.end()) return false;
    entry->second->store(true);
    pulls.erase(entry);
    return true;
  });
  return nlohmann::json{{"ok", removed}};
}

CommandResult register_pull(const nlohmann::json& args, AppState& state) {
  auto decoded = decode_or_400<PullArgs>(args);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  std::string id;
  if (decoded->id) {
    id = std::move(*decoded->id);
  } else {
    // Without a client-supplied id, a UUID with its dashes stripped is used, which gives 32 hex
    // digits.
    id = support::uuid_v4();
    std::erase(id, '-');
  }
  auto token = std::make_shared<std::atomic<bool>>(false);
  state.model_pulls.with_locked(
      [&id, &token](auto& pulls) { pulls.insert_or_assign(id, std::move(token)); });
  return nlohmann::json{{"id", std::move(id)},
                        {"model", std::move(decoded->model)},
                        {"ollama_url", state.ollama_base() + "/api/pull"}};
}

CommandResult list_running_models(const nlohmann::json&, AppState& state) {
  auto reply =
      client::fetch(client::RequestSpec{.method = "GET", .url = state.ollama_base() + "/api/ps"},
                    client::Options{.timeout = running_models_time_limit});
  // A transport failure and an unparsable body both collapse to an empty list. The HTTP status is
  // never checked, so an error body that is valid JSON is passed through.
  if (!reply) return empty_models();
  auto body = support::json::parse(reply->body);
  if (!body) return empty_models();
  return std::move(*body);
}

asio::awaitable<CommandResult> ollama_search(nlohmann::json args, std::shared_ptr<AppState>) {
  // The shared state is unused; this differs from ollama_search_at only in using the fixed library
  // base.
  co_return co_await ollama_search_at(std::string(settings::OLLAMA_LIBRARY_BASE), std::move(args));
}

ASIO_FRAME_WARNING_OFF
asio::awaitable<CommandResult> ollama_search_at(std::string library_base, nlohmann::json args) {
  std::expected<ModelSearchArgs, CommandError> decoded = decode_or_400<ModelSearchArgs>(args);
  if (!decoded) co_return std::unexpected(std::move(decoded).error());
  client::RequestSpec request = library_search_request(library_base, decoded->query);
  client::Options options = library_search_options();
  support::Result<client::StreamReply> opened =
      co_await client::open_stream(std::move(request), std::move(options));
  // A failed request becomes a 500, and the status code of a successful answer is never looked at.
  if (!opened) co_return std::unexpected(search_failed("ollama search", opened.error()));
  // The whole body, within the client's usual size limit.
  support::Result<std::string> body =
      co_await support::http::read_whole_body(std::move(opened->body), client::Options{}.max_body);
  if (!body) co_return std::unexpected(search_failed("ollama search read", body.error()));
  co_return model_list(lossy_utf8(*body));
}
ASIO_FRAME_WARNING_ON

CommandResult install_ollama(const nlohmann::json&, std::shared_ptr<AppState> state) {
  return start_ollama_install(std::move(state));
}

CommandResult start_ollama_install(std::shared_ptr<AppState> state) {
  // The precheck captures its own copy of the tracker. The job captures the shared_ptr, which
  // keeps the AppState alive for as long as the thread runs.
  JobTracker tracker = state->ollama_install;
  return start_installer<CommandResult>(
      tracker,
      {
          .busy = nlohmann::json{{"ok", true}, {"status", "installing"}},
          .precheck = [tracker]() -> std::optional<CommandResult> {
            // With ollama already on PATH no thread starts: the tracker is marked complete, and
            // the answer says "complete" instead of "installing".
            if (!platform::find_in_path("ollama")) return std::nullopt;
            tracker.complete("Ollama already installed");
            return nlohmann::json{{"ok", true}, {"status", "complete"}};
          },
          .first_lines = {fmt::format("recommended command: {}", brew_hint)},
          .job = [state] { run_ollama_install(state); },
          .started = nlohmann::json{{"ok", true}, {"status", "installing"}, {"hint", brew_hint}},
      });
}

void run_ollama_install(std::shared_ptr<AppState> state) {
  JobTracker tracker = state->ollama_install;
  // Homebrew is tried only when it is on PATH. Its output goes to null, so only its exit status
  // reaches the tracker.
  if (platform::find_in_path("brew")) {
    tracker.push_line(fmt::format("invoking {}", brew_hint));
    auto brew = support::sys::run_to_end(support::sys::Command{
        .program = "brew",
        .args = {"install", "ollama"},
        .std_in = support::sys::Stdio::inherit(),
        .std_out = support::sys::Stdio::null(),
        .std_err = support::sys::Stdio::null(),
    });
    // A brew that cannot be spawned fails the job outright with no fallback to the script; only a
    // non-zero exit falls through to it.
    if (!brew) return tracker.fail(fmt::format("brew not available: {}", brew.error().message));
    if (brew->success()) {
      if (auto found = platform::find_in_path("ollama"))
        return tracker.complete(fmt::format("Ollama ready at {}", path_text(*found)));
      // A successful brew that still leaves ollama off PATH also fails, without trying the script.
      return tracker.fail("brew install succeeded but `ollama` is not on PATH");
    }
    tracker.push_line(
        fmt::format("brew exited {}, falling back to install.sh", exit_code_text(*brew)));
  }
  // Reached either without brew on PATH or after brew exited with a failure; the same tracker
  // carries on.
  run_install_script(tracker);
}

CommandResult install_ollama_status(const nlohmann::json&, AppState& state) {
  return install_status_json(state.ollama_install.snapshot());
}

}  // namespace nimo_bridge::commands
