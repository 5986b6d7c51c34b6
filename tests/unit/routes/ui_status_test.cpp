/*
 * Tests build_ui_status and the ui_status route against a temporary home, a private PATH and local
 * servers, so each back-end row reflects only what a test installs or serves. The fixture points
 * PATH at an empty bin folder and OLLAMA_HOST at a closed port, and clears the cloud and app URL
 * variables. `install` drops executables into that folder, and `nothing_there` gives probe targets
 * where nothing listens. FakeBackends stands in for every back-end on one port and records the
 * paths probed, so tests can check both the rows and the order of the probes. The last test checks
 * the JSON the route sends.
 */
#include "routes/ui_status.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "pairing.h"
#include "platform/hostname.h"
#include "settings.h"
#include "support/json.h"
#include "support/local_http_server.h"
#include "support/run_awaitable.h"
#include "test_env.h"

namespace {

using test_support::run_awaitable;

namespace stdfs = std::filesystem;
using nimo_bridge::AppState;
using nimo_bridge::BridgeConfig;
using nimo_bridge::routes::BackendRow;
using nimo_bridge::routes::StatusTargets;
using nimo_bridge::routes::UiStatus;
using nlohmann::json;

/// A port on 127.0.0.1 where nothing listens, so connections are refused at once.
int closed_port() {
  // Binds a listener only to learn a free port; it closes on return, so later connects to that
  // port are refused at once instead of waiting out a time limit.
  test_support::LocalHttpServer probe([](test_support::HttpConnection&) {});
  return probe.port();  // the listener closes with `probe`
}

/// One local server standing in for every back-end: each path answers the status the test
/// set (0: accept and stay silent), and the paths asked for are recorded in order.
class FakeBackends {
 public:
  // The handler runs on server threads. It records the path and looks up its answer under the
  // mutex, then replies after the lock is released, so a silent path holds no lock while it waits.
  // A path with no answer set gets 404.
  FakeBackends()
      : server_([this](test_support::HttpConnection& connection) {
          auto request = connection.read_request();
          if (!request) return;
          const std::string path = request->target;
          unsigned status = 404;
          {
            std::lock_guard lock(mutex_);
            seen_.push_back(path);
            if (auto found = answers_.find(path); found != answers_.end()) status = found->second;
          }
          if (status == 0) {
            // Status 0 holds the connection open without replying until the client gives up, which
            // exercises a probe's time limit.
            connection.wait_closed();
            return;
          }
          connection.send(test_support::response(status, "Whatever", "{}"));
        }) {}

  void answer(const std::string& path, unsigned status) {
    std::lock_guard lock(mutex_);
    answers_[path] = status;
  }
  // Returns a copy taken under the lock, because server threads may still be appending.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  [[nodiscard]] int port() const { return server_.port(); }
  [[nodiscard]] std::string url(std::string_view path) const { return server_.url(path); }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, unsigned> answers_;
  std::vector<std::string> seen_;
  test_support::LocalHttpServer server_;  // last: its threads use the members above
};

class UiStatusTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order: home_ first, then bin_ inside it, then PATH set
  // to bin_ alone, so only programs the test installs are found. OLLAMA_HOST points at a closed
  // port.
  UiStatusTest()
      : bin_(make_bin(home_.path())),
        path_("PATH", bin_.c_str()),
        ollama_("OLLAMA_HOST", fmt::format("127.0.0.1:{}", closed_port()).c_str()),
        cloud_("TAVRA_CLOUD_URL", nullptr),
        app_url_("NIMO_APP_URL", nullptr) {}

  static stdfs::path make_bin(const stdfs::path& home) {
    stdfs::create_directories(home / "bin");
    return home / "bin";
  }

  /// An executable file of that name on PATH.
  void install(const std::string& program) {
    const stdfs::path file = bin_ / program;
    // The contents are only a shebang; what matters is that the file exists under that name and
    // the owner may run it.
    std::ofstream(file) << "#!/bin/sh\n";
    stdfs::permissions(file, stdfs::perms::owner_all);
  }

  /// Targets where nothing answers, and an LM Studio bundle path that does not exist.
  StatusTargets nothing_there() const {
    // closed_port is called once here, so all three probe URLs share the same refused port.
    const std::string closed = fmt::format("http://127.0.0.1:{}", closed_port());
    return StatusTargets{.lmstudio_probe_url = closed + "/v1/models",
                         .searxng_probe_url = closed + "/healthz",
                         .draw_things_probe_url = closed + "/",
                         .lmstudio_app = home_.path() / "Applications" / "LM Studio.app"};
  }

  static BridgeConfig comfy_at(int port) {
    return BridgeConfig{.comfy_host = "127.0.0.1", .comfy_port = static_cast<std::uint16_t>(port)};
  }

  // Builds a fresh AppState on each call and runs the coroutine to its end, so each report reads
  // the current environment, PATH and identity file.
  UiStatus report(BridgeConfig config, StatusTargets targets) {
    return run_awaitable(nimo_bridge::routes::build_ui_status(AppState::create(std::move(config)),
                                                              std::move(targets)));
  }

  // Looks up a row by id. When the row is absent it records a failure and returns a static empty
  // row, so the test can go on without holding a dangling reference.
  static const BackendRow& row(const UiStatus& status, std::string_view id) {
    for (const auto& row : status.backends)
      if (row.id == id) return row;
    ADD_FAILURE() << "no row " << id;
    static const BackendRow none;
    return none;
  }

  TempHome home_;
  stdfs::path bin_;
  ScopedEnv path_;
  ScopedEnv ollama_;
  ScopedEnv cloud_;
  ScopedEnv app_url_;
};

// Gathers the four command fields so one EXPECT_EQ compares them all. PrintTo shows "-" for an
// absent field, so a failure message lists all four.
struct Cmds {
  std::optional<std::string> install, start, stop, open;
  bool operator==(const Cmds&) const = default;
  friend void PrintTo(const Cmds& c, std::ostream* out) {
    for (const auto* cmd : {&c.install, &c.start, &c.stop, &c.open})
      *out << cmd->value_or("-") << " ";
  }
};

Cmds cmds(const BackendRow& row) {
  return {row.install_cmd, row.start_cmd, row.stop_cmd, row.open_cmd};
}

// With nothing installed or answering, every row reads "missing" and the rows come in a fixed
// order. Each row still offers an install command, except drawthings, which has only an open
// command, and whisper, which has none.
TEST_F(UiStatusTest, NothingInstalledNothingRunning) {
  const UiStatus status = report(comfy_at(closed_port()), nothing_there());

  std::vector<std::string> ids;
  for (const auto& row : status.backends) ids.push_back(row.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"ollama", "lmstudio", "comfyui", "searxng", "drawthings",
                                           "whisper"}));
  for (const auto& row : status.backends) EXPECT_EQ(row.state, "missing") << row.id;

  EXPECT_EQ(cmds(row(status, "ollama")), (Cmds{"install_ollama", {}, {}, {}}));
  EXPECT_EQ(cmds(row(status, "lmstudio")), (Cmds{"install_lmstudio", {}, {}, {}}));
  EXPECT_EQ(cmds(row(status, "comfyui")), (Cmds{"install_comfyui", {}, {}, {}}));
  EXPECT_EQ(cmds(row(status, "searxng")), (Cmds{"install_searxng", {}, {}, {}}));
  EXPECT_EQ(cmds(row(status, "drawthings")), (Cmds{{}, {}, {}, "open_draw_things_pointer"}));
  EXPECT_EQ(cmds(row(status, "whisper")), (Cmds{}));
  EXPECT_EQ(row(status, "drawthings").detail, "optional");
  EXPECT_EQ(row(status, "whisper").detail, "local cli");
  EXPECT_EQ(row(status, "whisper").port, std::nullopt);
  // These ports are fixed by the rows themselves, since every probe target here points at the
  // closed port.
  EXPECT_EQ(row(status, "lmstudio").port, 1234);
  EXPECT_EQ(row(status, "searxng").port, 8888);
  EXPECT_EQ(row(status, "drawthings").port, 7860);

  // The bridge row comes first and python second; PythonRow relies on index 1.
  ASSERT_EQ(status.system.size(), 2u);
  EXPECT_EQ(status.system[0].id, "bridge");
  EXPECT_EQ(status.system[0].state, "running");
  EXPECT_EQ(status.system[0].port, 47711);
  EXPECT_EQ(status.system[0].detail, "v0.1.0");
  EXPECT_EQ(status.system[1].id, "python");
  EXPECT_EQ(status.system[1].state, "missing");
  EXPECT_EQ(status.system[1].detail, std::nullopt);

  EXPECT_EQ(status.bridge.version, "0.1.0");
  EXPECT_EQ(status.bridge.port, 47711);
  EXPECT_GE(status.bridge.uptime_secs, 0);
  // With NIMO_APP_URL and TAVRA_CLOUD_URL unset by the fixture, both addresses fall back to
  // WEB_APP_ORIGIN.
  EXPECT_EQ(status.nimo_url, nimo_bridge::settings::WEB_APP_ORIGIN);
  EXPECT_EQ(status.pairing.cloud_host, nimo_bridge::settings::WEB_APP_ORIGIN);
}

// All five probe paths answer 200 from one fake server. seen() must list them in row order:
// ollama, then lmstudio, comfyui, searxng and drawthings.
TEST_F(UiStatusTest, AnsweringBackendsAreRunningAndProbedInOrder) {
  FakeBackends fake;
  for (const char* path : {"/api/version", "/v1/models", "/system_stats", "/healthz", "/"})
    fake.answer(path, 200);
  // whisper-cli on PATH is enough for whisper to read "running"; it is never probed.
  install("whisper-cli");
  BridgeConfig config = comfy_at(fake.port());
  // The stored base ends in "//", yet the probe still asks for "/api/version", as seen() shows.
  config.ollama_base = fmt::format("http://127.0.0.1:{}//", fake.port());  // stored with slashes
  StatusTargets targets = nothing_there();
  targets.lmstudio_probe_url = fake.url("/v1/models");
  targets.searxng_probe_url = fake.url("/healthz");
  targets.draw_things_probe_url = fake.url("/");

  const UiStatus status = report(config, targets);

  EXPECT_EQ(fake.seen(), (std::vector<std::string>{"/api/version", "/v1/models", "/system_stats",
                                                   "/healthz", "/"}));
  for (const auto& row : status.backends) EXPECT_EQ(row.state, "running") << row.id;
  EXPECT_EQ(row(status, "ollama").port, fake.port());
  // A running Ollama row keeps only its install command, while running lmstudio and comfyui rows
  // also gain start and stop.
  EXPECT_EQ(cmds(row(status, "ollama")), (Cmds{"install_ollama", {}, {}, {}}));
  EXPECT_EQ(cmds(row(status, "lmstudio")),
            (Cmds{"install_lmstudio", "start_lmstudio_server", "stop_lmstudio_server", {}}));
  EXPECT_EQ(cmds(row(status, "comfyui")),
            (Cmds{"install_comfyui", "start_comfyui", "stop_comfyui", {}}));
  EXPECT_EQ(row(status, "comfyui").port, fake.port());
  // A Draw Things row that answers loses its "optional" detail.
  EXPECT_EQ(row(status, "drawthings").detail, std::nullopt);
}

// Statuses outside 2xx and a server that never answers count as not answering; the rows then
// fall back to what is installed.
TEST_F(UiStatusTest, InstalledButNotAnsweringIsStopped) {
  // Each path fails a different way: 404, 500 and 302 fall outside 2xx, and "/" stays silent. All
  // five probes therefore fail, and each row falls back to what is found on PATH or on disk.
  FakeBackends fake;
  fake.answer("/api/version", 404);  // another program on Ollama's port
  fake.answer("/v1/models", 500);
  fake.answer("/system_stats", 302);
  fake.answer("/healthz", 503);
  fake.answer("/", 0);  // silent past the time limit
  for (const char* program : {"ollama", "lms", "searxng-run", "whisper"}) install(program);
  // Overrides the fixture's closed-port OLLAMA_HOST with the fake port while ollama_base stays
  // unset, so the Ollama probe address comes from the variable.
  ScopedEnv ollama("OLLAMA_HOST", fmt::format("127.0.0.1:{}", fake.port()).c_str());
  BridgeConfig config = comfy_at(fake.port());
  config.comfy_path = (home_.path() / "deleted-comfyui").string();
  StatusTargets targets = nothing_there();
  targets.lmstudio_probe_url = fake.url("/v1/models");
  targets.searxng_probe_url = fake.url("/healthz");
  targets.draw_things_probe_url = fake.url("/");

  const UiStatus status = report(config, targets);

  // All five probes reach the server, the silent one included.
  EXPECT_EQ(fake.seen().size(), 5u);
  EXPECT_EQ(row(status, "ollama").state, "stopped");
  EXPECT_EQ(cmds(row(status, "ollama")), (Cmds{"install_ollama", {}, {}, {}}));
  EXPECT_EQ(row(status, "lmstudio").state, "stopped");
  // An installed but stopped row keeps its start command and loses stop.
  EXPECT_EQ(cmds(row(status, "lmstudio")),
            (Cmds{"install_lmstudio", "start_lmstudio_server", {}, {}}));
  EXPECT_EQ(row(status, "comfyui").state, "stopped");
  EXPECT_EQ(cmds(row(status, "comfyui")), (Cmds{"install_comfyui", "start_comfyui", {}, {}}));
  EXPECT_EQ(row(status, "searxng").state, "stopped");
  // None of the installed programs stands for Draw Things, so its failed probe leaves it "missing"
  // with the "optional" detail.
  EXPECT_EQ(row(status, "drawthings").state, "missing");
  EXPECT_EQ(row(status, "drawthings").detail, "optional");
  // whisper's state comes from the "whisper" program on PATH alone.
  EXPECT_EQ(row(status, "whisper").state, "running");
  EXPECT_EQ(row(status, "whisper").detail, "local cli");
}

// An LM Studio bundle folder and the searxng folder under .local/share/nimo-bridge are enough to
// read "stopped", with nothing on PATH.
TEST_F(UiStatusTest, BundleAndDataFolderCountAsInstalled) {
  StatusTargets targets = nothing_there();
  stdfs::create_directories(targets.lmstudio_app);
  stdfs::create_directories(home_.path() / ".local/share/nimo-bridge/searxng");

  const UiStatus status = report(comfy_at(closed_port()), targets);

  EXPECT_EQ(row(status, "lmstudio").state, "stopped");
  EXPECT_EQ(row(status, "lmstudio").start_cmd, "start_lmstudio_server");
  EXPECT_EQ(row(status, "lmstudio").stop_cmd, std::nullopt);
  EXPECT_EQ(row(status, "searxng").state, "stopped");
  // The bridge's own data folder is not the one looked at.
  EXPECT_FALSE(stdfs::exists(home_.path() / ".local/share/tavra/nimo-bridge"));
}

// A base with a space where the colon belongs does not parse as a URL. The row reads missing with
// no port, and the fake server, which would answer 200, is never asked.
TEST_F(UiStatusTest, OllamaBaseThatIsNotAUrlIsNotProbed) {
  FakeBackends fake;
  fake.answer("/api/version", 200);
  BridgeConfig config = comfy_at(closed_port());
  config.ollama_base = fmt::format("127.0.0.1 {}", fake.port());
  const UiStatus status = report(config, nothing_there());
  EXPECT_EQ(row(status, "ollama").state, "missing");
  EXPECT_EQ(row(status, "ollama").port, std::nullopt);
  EXPECT_TRUE(fake.seen().empty());
}

// explicit_url_port returns a port only when one is written in the URL and differs from the
// scheme's default, 80 for http and 443 for https. A bare colon, a port above 65535 or unparsable
// text gives nullopt.
TEST(UiStatusPort, OnlyAPortWrittenInTheUrlAndNotTheSchemesDefault) {
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"http://localhost:11434", 11434},
      {"http://0.0.0.0:11434/", 11434},
      {"https://ollama.example", std::nullopt},
      {"http://host:80", std::nullopt},
      {"https://host:443/x", std::nullopt},
      {"https://host:80", 80},
      {"http://[::1]:8080", 8080},
      {"http://host:", std::nullopt},
      {"http://host:99999", std::nullopt},
      {"not a url", std::nullopt},
      {"localhost:11434", std::nullopt},  // a scheme "localhost" with a path
  };
  for (const auto& [url, port] : cases)
    EXPECT_EQ(nimo_bridge::routes::explicit_url_port(url), port) << url;
}

// Each case first removes both python names, so programs do not carry over from one case to the
// next. A recorded python_bin is shown as the detail even when that file is gone; otherwise
// python3 or python on PATH reads "system".
TEST_F(UiStatusTest, PythonRow) {
  struct Case {
    std::optional<std::string> recorded;
    std::vector<std::string> on_path;
    std::string state;
    std::optional<std::string> detail;
  };
  const std::vector<Case> cases = {
      {"/gone/bin/python3.12", {"python3"}, "running", "/gone/bin/python3.12"},
      {std::nullopt, {"python3"}, "running", "system"},
      {std::nullopt, {"python"}, "running", "system"},
      {std::nullopt, {}, "missing", std::nullopt},
  };
  for (const auto& c : cases) {
    for (const char* name : {"python3", "python"}) stdfs::remove(bin_ / name);
    for (const auto& program : c.on_path) install(program);
    BridgeConfig config = comfy_at(closed_port());
    config.python_bin = c.recorded;
    const UiStatus status = report(config, nothing_there());
    EXPECT_EQ(status.system[1].state, c.state) << c.recorded.value_or("none");
    EXPECT_EQ(status.system[1].detail, c.detail) << c.recorded.value_or("none");
  }
}

// The pairing section follows the file at identity_path. A stored pairing code is shown and reads
// not paired. Once the code is cleared, with a bridge_id set, it reads paired. When no code is
// stored, an em dash is shown in its place.
TEST_F(UiStatusTest, PairingFollowsTheStoredIdentity) {
  auto path = nimo_bridge::identity_path();
  ASSERT_TRUE(path);

  // No state.json yet: one is created, unregistered.
  UiStatus status = report(comfy_at(closed_port()), nothing_there());
  EXPECT_FALSE(status.pairing.paired);
  EXPECT_EQ(status.pairing.pairing_code, "\u2014");
  EXPECT_TRUE(stdfs::exists(*path));
  // host_name may fail, and the pairing section then carries nullopt.
  auto expected_host = platform::host_name();
  EXPECT_EQ(status.pairing.host_name,
            expected_host ? std::optional<std::string>(*expected_host) : std::nullopt);

  // Loads the file the first report created, so the edits below build on it.
  auto identity = nimo_bridge::load_or_create_identity();
  ASSERT_TRUE(identity);
  identity->bridge_id = "b-1";
  identity->pairing_code = "ABCD-1234";
  ASSERT_TRUE(nimo_bridge::save_identity(*identity, *path));
  status = report(comfy_at(closed_port()), nothing_there());
  EXPECT_FALSE(status.pairing.paired);
  EXPECT_EQ(status.pairing.pairing_code, "ABCD-1234");

  identity->pairing_code.reset();
  ASSERT_TRUE(nimo_bridge::save_identity(*identity, *path));
  status = report(comfy_at(closed_port()), nothing_there());
  EXPECT_TRUE(status.pairing.paired);
  EXPECT_EQ(status.pairing.pairing_code, "\u2014");

  // Deleted while running: a new, unregistered identity.
  stdfs::remove(*path);
  // The file was removed between reports, so this report creates a new one and nothing paired
  // carries over.
  status = report(comfy_at(closed_port()), nothing_there());
  EXPECT_FALSE(status.pairing.paired);
  EXPECT_EQ(status.pairing.pairing_code, "\u2014");
  EXPECT_TRUE(stdfs::exists(*path));
}

// A plain file at .local/share/tavra blocks creating the identity there. The report still finishes
// with all six rows and reads not paired.
TEST_F(UiStatusTest, IdentityThatCannotBeCreatedReadsNotPaired) {
  // A file where the data folder should be: nothing can be written there.
  stdfs::create_directories(home_.path() / ".local/share");
  std::ofstream(home_.path() / ".local/share/tavra") << "in the way";
  const UiStatus status = report(comfy_at(closed_port()), nothing_there());
  EXPECT_FALSE(status.pairing.paired);
  EXPECT_EQ(status.pairing.pairing_code, "\u2014");
  EXPECT_EQ(status.backends.size(), 6u);
}

// An empty TAVRA_CLOUD_URL is used as it is rather than falling back to the default, and the app
// URL keeps its trailing slash.
TEST_F(UiStatusTest, AddressesComeFromTheirVariablesExactlyAsSet) {
  ScopedEnv cloud("TAVRA_CLOUD_URL", "");
  ScopedEnv app("NIMO_APP_URL", "http://127.0.0.1:3000/");
  const UiStatus status = report(comfy_at(closed_port()), nothing_there());
  EXPECT_EQ(status.pairing.cloud_host, "");
  EXPECT_EQ(status.nimo_url, "http://127.0.0.1:3000/");
}

// On the wire every object has all its members, in sorted order, absent values as null.
TEST_F(UiStatusTest, ReplyIsSortedJsonWithEveryMember) {
  ScopedEnv cloud("TAVRA_CLOUD_URL", "http://127.0.0.1:9");
  auto state = AppState::create(comfy_at(closed_port()));
  // The route itself probes the built-in addresses; only its shape is checked here.
  const auto response = run_awaitable(nimo_bridge::routes::ui_status(state));
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.headers.get("content-type"), "application/json");
  const std::string& body = std::get<std::string>(response.body);
  // Only this prefix check sees the member order on the wire, because the parsed json object keeps
  // its keys sorted whatever order they arrived in; the key lists below prove which members are
  // present.
  EXPECT_TRUE(body.starts_with("{\"backends\":[{\"detail\":")) << body;

  auto parsed = support::json::parse(body);
  ASSERT_TRUE(parsed);
  auto keys = [](const json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
  };
  EXPECT_EQ(keys(*parsed),
            (std::vector<std::string>{"backends", "bridge", "nimo_url", "pairing", "system"}));
  EXPECT_EQ(keys((*parsed)["bridge"]),
            (std::vector<std::string>{"port", "uptime_secs", "version"}));
  EXPECT_EQ(keys((*parsed)["pairing"]),
            (std::vector<std::string>{"cloud_host", "host_name", "paired", "pairing_code"}));
  ASSERT_EQ((*parsed)["backends"].size(), 6u);
  for (const auto& row : (*parsed)["backends"])
    EXPECT_EQ(keys(row),
              (std::vector<std::string>{"detail", "id", "install_cmd", "name", "open_cmd", "port",
                                        "start_cmd", "state", "stop_cmd"}));
  ASSERT_EQ((*parsed)["system"].size(), 2u);
  for (const auto& row : (*parsed)["system"])
    EXPECT_EQ(keys(row), (std::vector<std::string>{"detail", "id", "name", "port", "state"}));
  // Index 5 is whisper by the fixed row order. Its absent port and install command arrive as null
  // rather than being left out.
  const json& whisper = (*parsed)["backends"][5];
  EXPECT_TRUE(whisper["port"].is_null());
  EXPECT_TRUE(whisper["install_cmd"].is_null());
  EXPECT_EQ((*parsed)["pairing"]["cloud_host"], "http://127.0.0.1:9");
}

}  // namespace
