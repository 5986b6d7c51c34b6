/*
 * Handles the LM Studio commands. The server probe and the model list go over HTTP as coroutines
 * with short time limits. Starting and stopping the server and loading and unloading models run
 * the lms tool, located by find_lms_cli, until it ends. run_model_action holds the argument checks
 * and error text that load and unload share. The install command never installs anything: its job
 * logs the manual instruction and then fails with it, through the lmstudio_install tracker.
 */
#include "commands/lmstudio.h"

#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "commands/args.h"
#include "commands/process.h"
#include "commands/records.h"
#include "install_state.h"
#include "platform/folders.h"
#include "platform/program_lookup.h"
#include "settings.h"
#include "support/http/client.h"
#include "support/json.h"
#include "support/sys/capture.h"
#include "support/sys/spawn.h"
#include "support/text.h"
#include "support/unicode_case.h"

namespace nimo_bridge::commands {

namespace {

namespace asio = boost::asio;
namespace client = support::http::client;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// One constant serves both the start command's --port argument and the port field of every reply,
// so the port reported is always the one asked for.
constexpr int server_port = settings::LMSTUDIO_SERVER_PORT;
constexpr auto status_time_limit = 800ms;
constexpr auto list_time_limit = 1500ms;

// The form with the remedy is used by start and load; stop and unload use the bare form.
constexpr std::string_view cli_missing_with_remedy = "lms CLI not found — install LM Studio first";
constexpr std::string_view cli_missing = "lms CLI not found";

/// Runs the tool with `args`, standard input inherited and both outputs discarded.
support::Result<support::sys::ExitStatus> run_cli_quietly(const stdfs::path& cli,
                                                          std::vector<std::string> args,
                                                          std::stop_token client_gone) {
  // Neither output is kept, so a failure is seen only through the exit status; the caller's stop
  // token goes to the run.
  return support::sys::run_to_end(
      support::sys::Command{
          .program = support::sys::program_from_path(cli),
          .args = std::move(args),
          .std_in = support::sys::Stdio::inherit(),
          .std_out = support::sys::Stdio::null(),
          .std_err = support::sys::Stdio::null(),
      },
      std::move(client_gone));
}

client::RequestSpec get_request(std::string url) {
  return client::RequestSpec{.method = "GET", .url = std::move(url)};
}

client::Options options_within(std::chrono::milliseconds time_limit) {
  return client::Options{.timeout = time_limit};
}

nlohmann::json status_reply(bool running) {
  return nlohmann::json{{"port", server_port}, {"running", running}};
}

/// The loaded models' ids of LM Studio's model list.
nlohmann::json loaded_reply(const nlohmann::json& body) {
  nlohmann::json loaded = nlohmann::json::array();
  // find may only be called on an object, so a non-object body is given end() and fails the test
  // below.
  auto data = body.is_object() ? body.find("data") : body.end();
  if (body.is_object() && data != body.end() && data->is_array()) {
    for (const auto& entry : *data) {
      if (!entry.is_object()) continue;
      auto state = entry.find("state");
      auto id = entry.find("id");
      if (state == entry.end() || id == entry.end() || !id->is_string()) continue;
      if (*state == "loaded") loaded.push_back(*id);
    }
  }
  return nlohmann::json{{"loaded", std::move(loaded)}};
}

enum class ModelAction { load, unload };

// The checks run in a fixed order before anything is spawned: decoding, then NUL bytes, then
// option-like names. Only when all pass is the tool looked for, so a bad model name is reported
// even where LM Studio is missing.
CommandResult run_model_action(const nlohmann::json& args, ModelAction action,
                               std::stop_token client_gone) {
  const std::string_view word = action == ModelAction::load ? "load" : "unload";
  auto decoded = decode_or_400<LmsModelArg>(args);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  if (auto clean = refuse_nul("model", decoded->model); !clean)
    return std::unexpected(std::move(clean).error());
  // The model is the tool's positional argument: "--help" or "-y" there would be read as options.
  if (auto plain = refuse_option_like("model", decoded->model); !plain)
    return std::unexpected(std::move(plain).error());
  auto cli = find_lms_cli();
  if (!cli)
    return std::unexpected(internal_error_json(
        std::string(action == ModelAction::load ? cli_missing_with_remedy : cli_missing)));
  // Standard input is null here, unlike the server commands, so the tool cannot wait on the user;
  // both outputs are captured so that standard error can go into the failure text.
  auto run = support::sys::capture_output(
      support::sys::Command{
          .program = support::sys::program_from_path(*cli),
          .args = {std::string(word), decoded->model},
          .std_in = support::sys::Stdio::null(),
      },
      std::move(client_gone));
  if (!run)
    return std::unexpected(
        internal_error_json(fmt::format("spawn lms {}: {}", word, run.error().message)));
  if (!run->status.success()) {
    // Standard error may hold bytes that are not UTF-8; they are replaced so the text can go into
    // JSON.
    const std::string message = support::text::lossy_utf8(run->std_err);
    return std::unexpected(internal_error_json(
        fmt::format("lms {} failed: {}", word, support::text::trim_unicode(message))));
  }
  // The reply echoes the model name exactly as it was given.
  return nlohmann::json{{"model", std::move(decoded->model)}, {"ok", true}};
}

}  // namespace

std::optional<stdfs::path> find_lms_cli() {
  const stdfs::path candidate = platform::home_dir() / ".lmstudio" / "bin" / "lms";
  std::error_code ec;
  // The error_code overload makes a failed check count as absent instead of throwing, so the
  // lookup falls back to PATH.
  if (stdfs::exists(candidate, ec)) return candidate;
  return platform::find_in_path("lms");
}

asio::awaitable<CommandResult> lmstudio_server_status(nlohmann::json, std::shared_ptr<AppState>) {
  co_return co_await lmstudio_server_status_at(std::string(settings::LMSTUDIO_SERVER_URL));
}

asio::awaitable<CommandResult> lmstudio_server_status_at(std::string server_base) {
  client::RequestSpec request = get_request(server_base + "/v1/models");
  client::Options options = options_within(status_time_limit);
  // Only the status line matters; dropping the stream ends the transfer without the body.
  support::Result<client::StreamReply> reply =
      co_await client::open_stream(std::move(request), std::move(options));
  // A connection failure, a timeout and a non-2xx status all report running as false; this command
  // never answers with an error.
  co_return status_reply(reply && reply->status >= 200 && reply->status <= 299);
}

CommandResult start_lmstudio_server(const nlohmann::json&, AppState&, std::stop_token client_gone) {
  auto cli = find_lms_cli();
  if (!cli) return std::unexpected(internal_error_json(std::string(cli_missing_with_remedy)));
  auto run = run_cli_quietly(
      *cli, {"server", "start", "--cors", "--port", std::to_string(server_port)}, client_gone);
  if (!run)
    return std::unexpected(internal_error_json(fmt::format("spawn lms: {}", run.error().message)));
  if (!run->success())
    return std::unexpected(
        internal_error_json(fmt::format("lms server start exited {}", exit_code_text(*run))));
  return nlohmann::json{{"ok", true}, {"port", server_port}};
}

// The tool's result is ignored and its run gets an empty stop token, so a client that disconnects
// does not cut the stop short.
CommandResult stop_lmstudio_server(const nlohmann::json&, AppState&) {
  auto cli = find_lms_cli();
  if (!cli) return std::unexpected(internal_error_json(std::string(cli_missing)));
  (void)run_cli_quietly(*cli, {"server", "stop"}, {});
  return nlohmann::json{{"ok", true}};
}

asio::awaitable<CommandResult> lmstudio_list_loaded(nlohmann::json, std::shared_ptr<AppState>) {
  co_return co_await lmstudio_list_loaded_at(std::string(settings::LMSTUDIO_SERVER_URL));
}

asio::awaitable<CommandResult> lmstudio_list_loaded_at(std::string server_base) {
  client::RequestSpec request = get_request(server_base + "/api/v0/models");
  client::Options options = options_within(list_time_limit);
  support::Result<client::Reply> reply =
      co_await client::fetch_async(std::move(request), std::move(options));
  if (!reply) co_return std::unexpected(internal_error_json(std::move(reply.error().message)));
  // A server that answers with a non-2xx status counts as having nothing loaded; only transport
  // and parse failures become errors.
  if (reply->status < 200 || reply->status > 299)
    co_return nlohmann::json{{"loaded", nlohmann::json::array()}};
  support::Result<nlohmann::json> body = support::json::parse(reply->body);
  if (!body) co_return std::unexpected(internal_error_json(std::move(body.error().message)));
  co_return loaded_reply(*body);
}

CommandResult lmstudio_load_model(const nlohmann::json& args, AppState&,
                                  std::stop_token client_gone) {
  return run_model_action(args, ModelAction::load, std::move(client_gone));
}

CommandResult lmstudio_unload_model(const nlohmann::json& args, AppState&,
                                    std::stop_token client_gone) {
  return run_model_action(args, ModelAction::unload, std::move(client_gone));
}

std::string lmstudio_install_instruction() {
  return fmt::format(
      "Download the LM Studio .dmg from {}, then drag LM Studio.app into /Applications.",
      settings::LMSTUDIO_DOWNLOAD_URL);
}

CommandResult install_lmstudio(const nlohmann::json&, std::shared_ptr<AppState> state) {
  return start_lmstudio_install(std::move(state));
}

// The job copies the instruction and holds the shared state, so both outlive this request. The
// started reply differs from the busy one only in carrying the instruction as "pointer".
CommandResult start_lmstudio_install(std::shared_ptr<AppState> state) {
  std::string instruction = lmstudio_install_instruction();
  return start_installer<CommandResult>(
      state->lmstudio_install,
      {
          .busy = nlohmann::json{{"ok", true}, {"status", "installing"}},
          .job = [instruction, state] { run_lmstudio_install(instruction, state); },
          .started =
              nlohmann::json{{"ok", true}, {"pointer", instruction}, {"status", "installing"}},
      });
}

void run_lmstudio_install(std::string instruction, std::shared_ptr<AppState> state) {
  JobTracker tracker = state->lmstudio_install;
  // The instruction goes in as a log line and also as the failure message, so both the log and the
  // final error show it.
  tracker.push_line(instruction);
  tracker.fail(std::move(instruction));
}

CommandResult install_lmstudio_status(const nlohmann::json&, AppState& state) {
  return install_status_json(state.lmstudio_install.snapshot());
}

}  // namespace nimo_bridge::commands
