/*
 * Tests for the ComfyUI commands: probing a configured server, validating and saving host, port
 * and path, finding an install by scanning the home folder, choosing its interpreter, and starting
 * and stopping the server process. Settings changes are checked both in memory and in the saved
 * config. A local HTTP server stands in for ComfyUI in the status test. In the start tests, fake
 * scripts in a temporary bin folder or in the install's venv stand in for python. The start tests
 * also check the process slot in the state, which holds a process from a successful start until
 * stop.
 */
#include "commands/comfyui.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include "commands/fake_bin.h"
#include "config.h"
#include "fake_cloud.h"
#include "support/files.h"
#include "support/log.h"
#include "test_env.h"

namespace nimo_bridge::commands {
namespace {

using test_support::touch;

using nlohmann::json;
using test_support::CannedAnswer;
using test_support::FakeBin;
using test_support::LocalHttpServer;
using test_support::run_awaitable;
using test_support::SeenRequest;
namespace stdfs = std::filesystem;

/// A ComfyUI-looking folder: main.py beside a "comfy" package.
stdfs::path make_comfy(const stdfs::path& folder) {
  // One of the shapes the scan accepts: main.py with a comfy folder beside it.
  touch(folder / "main.py");
  stdfs::create_directories(folder / "comfy");
  return folder;
}

class ComfyUi : public ::testing::Test {
 protected:
  TempHome home;
  FakeBin bin;
  std::shared_ptr<AppState> state = AppState::create({});
};

TEST_F(ComfyUi, StatusProbesConfiguredServer) {
  // Defaults: localhost:8188 (nothing assumed about whether it answers), no path.
  json defaults = *run_awaitable(comfyui_status(json::object(), state));
  EXPECT_EQ(defaults["host"], "localhost");
  EXPECT_EQ(defaults["port"], 8188);
  EXPECT_EQ(defaults["path"], nullptr);

  for (unsigned status : {200u, 503u}) {
    LocalHttpServer server(
        [status](const SeenRequest&) { return CannedAnswer{.status = status, .body = "{}"}; });
    // The port is the part of base_url after its last colon.
    const auto port = static_cast<std::uint16_t>(
        std::stoi(server.base_url().substr(server.base_url().rfind(':') + 1)));
    auto configured = AppState::create(
        BridgeConfig{.comfy_path = "/srv/comfy", .comfy_host = "127.0.0.1", .comfy_port = port});
    json reply = *run_awaitable(comfyui_status(json::object(), configured));
    // running is true only for a 200 answer; a 503 keeps the configured fields but reports false.
    EXPECT_EQ(reply, (json{{"host", "127.0.0.1"},
                           {"path", "/srv/comfy"},
                           {"port", port},
                           {"running", status == 200}}));
    // Exactly one request is made per status call, to /system_stats.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/system_stats");
  }
}

TEST_F(ComfyUi, SetHostTrimsAndRefuses) {
  EXPECT_EQ(*set_comfyui_host(json{{"host", "  gpu-box \n"}}, *state),
            (json{{"host", "gpu-box"}, {"ok", true}}));
  EXPECT_EQ(state->comfy_host(), "gpu-box");
  EXPECT_EQ(load_config().comfy_host, "gpu-box");
  // White space of any script: the ideographic space and the no-break space go too.
  EXPECT_EQ(*set_comfyui_host(json{{"host", "\u3000gpu\u00a0"}}, *state),
            (json{{"host", "gpu"}, {"ok", true}}));
  EXPECT_EQ(load_config().comfy_host, "gpu");
  // Refused: empty or blank input, a port suffix, an IPv6 address, a URL, and inner spaces.
  for (const char* bad :
       {"", "   ", "\u2003\u3000", "host:8188", "::1", "http://x/", "two words"}) {
    EXPECT_EQ(set_comfyui_host(json{{"host", bad}}, *state).error(),
              bad_request_json("host must be a plain hostname or IP"))
        << bad;
  }
  // Refusals leave the earlier host in place.
  EXPECT_EQ(state->comfy_host(), "gpu");
}

TEST_F(ComfyUi, SetPort) {
  EXPECT_EQ(*set_comfyui_port(json{{"port", 9000}}, *state), (json{{"ok", true}, {"port", 9000}}));
  EXPECT_EQ(state->comfy_port(), 9000);
  EXPECT_EQ(set_comfyui_port(json{{"port", 0}}, *state).error(),
            bad_request_json("port must be > 0"));
  // 70000 is beyond the 16-bit port range and is refused as a bad request.
  auto too_big = set_comfyui_port(json{{"port", 70000}}, *state);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().status, 400);
  EXPECT_EQ(state->comfy_port(), 9000);
}

TEST_F(ComfyUi, SetPathNeedsMainPy) {
  const stdfs::path empty = home.path() / "empty";
  stdfs::create_directories(empty);
  auto refused = set_comfyui_path(json{{"path", empty.string()}}, *state);
  EXPECT_EQ(refused.error(), bad_request_json("no main.py at " + empty.string()));
  const stdfs::path comfy = make_comfy(home.path() / "ComfyUI");
  EXPECT_EQ(*set_comfyui_path(json{{"path", comfy.string()}}, *state),
            (json{{"ok", true}, {"path", comfy.string()}}));
  EXPECT_EQ(state->comfy_path(), comfy.string());
  EXPECT_EQ(load_config().comfy_path, comfy.string());
}

TEST_F(ComfyUi, FindSkipsLookalikesAndStoresTheHit) {
  // When nothing is found, the reply has a null path and nothing is stored.
  EXPECT_EQ(*find_comfyui(json::object(), *state), (json{{"path", nullptr}}));
  EXPECT_EQ(state->comfy_path(), std::nullopt);

  // main.py alone, without a comfy folder or nodes.py, is not taken as an install.
  touch(home.path() / "Documents" / "Projects" / "app" / "main.py");  // no comfy, no nodes.py
  stdfs::create_directories(home.path() / "Downloads" / "ComfyUI");
  // main.py together with nodes.py qualifies even without a comfy folder.
  touch(home.path() / "Downloads" / "ComfyUI" / "main.py");
  touch(home.path() / "Downloads" / "ComfyUI" / "nodes.py");
  const std::string found = (home.path() / "Downloads" / "ComfyUI").string();
  EXPECT_EQ(*find_comfyui(json::object(), *state), (json{{"path", found}, {"source", "scan"}}));
  EXPECT_EQ(state->comfy_path(), found);
  // A stored path that still holds main.py is answered from config without a scan.
  EXPECT_EQ(*find_comfyui(json::object(), *state), (json{{"path", found}, {"source", "config"}}));

  // A configured folder that lost its main.py is scanned past.
  stdfs::remove(home.path() / "Downloads" / "ComfyUI" / "main.py");
  const stdfs::path other = make_comfy(home.path() / "Desktop" / "ComfyUI");
  EXPECT_EQ(*find_comfyui(json::object(), *state),
            (json{{"path", other.string()}, {"source", "scan"}}));
}

// A folder found but not saved is still the answer; the failed save is logged.
TEST_F(ComfyUi, FindLogsAFailedSave) {
  const stdfs::path comfy = make_comfy(home.path() / "Desktop" / "ComfyUI");
  // A directory at the config file's path makes the save fail, while the find still succeeds.
  stdfs::create_directories(config_path());  // a folder where config.json goes: the save fails
  support::log::init({.filter = {.default_level = support::log::Level::info}});
  ::testing::internal::CaptureStdout();
  auto reply = find_comfyui(json::object(), *state);
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(*reply, (json{{"path", comfy.string()}, {"source", "scan"}}));
  // The log line names the module target and the path, followed by the failure cause after the
  // colon.
  EXPECT_NE(log.find("nimo_bridge::commands::comfyui: could not save comfy_path " + comfy.string() +
                     " to config.json: "),
            std::string::npos)
      << log;
}

TEST_F(ComfyUi, ScanDepthIsFour) {
  // Depth counts path parts below the root down to main.py: a/b/c/d/ComfyUI/main.py is 6, beyond
  // the limit of 4.
  make_comfy(home.path() / "a" / "b" / "c" / "d" / "ComfyUI");  // main.py at depth 6
  make_comfy(home.path() / "x" / "y" / "z" / "ComfyUI");        // main.py at depth 5
  EXPECT_EQ(scan_for_comfyui({home.path()}), std::nullopt);
  const stdfs::path shallow =
      make_comfy(home.path() / "x" / "y" / "ComfyUI");  // main.py at depth 4
  // A missing root is skipped and the next one is scanned.
  EXPECT_EQ(scan_for_comfyui({home.path() / "missing", home.path()}), shallow);
  // Links are not followed.
  const stdfs::path linked =
      make_comfy(home.path() / "elsewhere" / "deep" / "deeper" / "deepest" / "ComfyUI");
  stdfs::remove_all(home.path() / "x");
  // Through the link, main.py would sit at depth 3 (link/ComfyUI/main.py), but links are not
  // followed and the real path is at depth 6.
  stdfs::create_directory_symlink(linked.parent_path(), home.path() / "link");
  EXPECT_EQ(scan_for_comfyui({home.path()}), std::nullopt);
}

TEST_F(ComfyUi, PythonRulePrefersVenvButNeedsABase) {
  const stdfs::path comfy = make_comfy(home.path() / "ComfyUI");
  touch(comfy / "venv" / "bin" / "python");
  // A venv interpreter alone is not enough: with no base python, there is no answer.
  EXPECT_EQ(comfyui_python(*state, comfy), std::nullopt);
  state->set_python_bin("/opt/python3");
  EXPECT_EQ(comfyui_python(*state, comfy), (comfy / "venv" / "bin" / "python").string());
  stdfs::remove_all(comfy / "venv");
  // Without the venv, the base interpreter is used.
  EXPECT_EQ(comfyui_python(*state, comfy), "/opt/python3");
}

TEST_F(ComfyUi, StartRefusals) {
  // The checks run in order: path set, main.py present, python known, then the spawn itself.
  EXPECT_EQ(start_comfyui(json::object(), *state).error(),
            bad_request_json("ComfyUI path not set — run install_comfyui or set_comfyui_path"));
  const stdfs::path comfy = home.path() / "ComfyUI";
  stdfs::create_directories(comfy);
  (void)state->update_config([&](BridgeConfig& c) { c.comfy_path = comfy.string(); });
  EXPECT_EQ(start_comfyui(json::object(), *state).error(),
            bad_request_json("no main.py at " + comfy.string()));
  make_comfy(comfy);
  EXPECT_EQ(start_comfyui(json::object(), *state).error(),
            bad_request_json("Python not available — run install_python"));
  state->set_python_bin((bin.dir() / "missing-python").string());
  auto failed = start_comfyui(json::object(), *state);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 500);
  EXPECT_TRUE(failed.error().message.starts_with("spawn ComfyUI: ")) << failed.error().message;
  // A failed spawn leaves the process slot empty.
  EXPECT_FALSE(
      state->comfyui_process.with_locked([](const auto& slot) { return slot.has_value(); }));
}

TEST_F(ComfyUi, StartOnceStopWithTheGroup) {
  const stdfs::path comfy = make_comfy(home.path() / "ComfyUI");
  (void)state->update_config([&](BridgeConfig& c) {
    c.comfy_path = comfy.string();
    c.comfy_host = "127.0.0.1";
    c.comfy_port = 8199;
  });
  state->set_python_bin("/usr/bin/python3");
  // The fake server runs sleep, which is linked into the fake bin from the system.
  for (const char* folder : {"/bin", "/usr/bin"})
    if (stdfs::exists(stdfs::path(folder) / "sleep") && !stdfs::exists(bin.dir() / "sleep"))
      stdfs::create_symlink(stdfs::path(folder) / "sleep", bin.dir() / "sleep");
  // The venv interpreter wins: it records its arguments and folder, starts a helper in its
  // group, writes a lot of output (which must not stall it), and waits.
  const stdfs::path record = bin.dir() / "server.args";
  const stdfs::path helper_pid = bin.dir() / "helper.pid";
  // The script sits at the venv interpreter's path, so it runs instead of the configured base
  // python.
  FakeBin::write_script(
      comfy / "venv" / "bin" / "python",
      "printf '%s\\n' \"$PWD\" \"$@\" > '" + record.string() +
          "'\n"
          "sleep 60 & echo $! > '" +
          helper_pid.string() +
          "'\n"
          "i=0; while [ $i -lt 2000 ]; do echo 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'; "
          "echo e >&2; i=$((i+1)); done\n"
          "echo done >> '" +
          record.string() +
          "'\n"
          "wait\n");
  auto started = start_comfyui(json::object(), *state);
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_TRUE((*started)["pid"].is_number_integer());
  EXPECT_EQ(*start_comfyui(json::object(), *state),
            (json{{"already_running", true}, {"ok", true}}));

  // "done" is written only after 2000 lines on each stream, so reaching it shows that the output
  // was drained.
  ASSERT_TRUE(test_support::eventually(
      [&] { return test_support::slurp(record).find("done") != std::string::npos; }));
  std::vector<std::string> lines;
  {
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  // The server runs in the ComfyUI folder with main.py, and takes --listen and --port from config.
  EXPECT_EQ(lines, (std::vector<std::string>{comfy.string(), "main.py", "--listen", "127.0.0.1",
                                             "--port", "8199", "done"}));
  int helper = 0;
  std::ifstream(helper_pid) >> helper;
  ASSERT_GT(helper, 0);
  // Signal 0 only checks that the pid exists.
  ASSERT_EQ(::kill(helper, 0), 0);  // the helper runs until the stop

  // Stop ends the whole process group, so the helper ends too.
  EXPECT_EQ(*stop_comfyui(json::object(), *state), (json{{"ok", true}, {"was_running", true}}));
  EXPECT_FALSE(
      state->comfyui_process.with_locked([](const auto& slot) { return slot.has_value(); }));
  // The helper of the server's group ended with it (it may linger briefly as a zombie of sh,
  // which is gone too, so the pid no longer exists once reaped by init).
  EXPECT_TRUE(test_support::eventually([&] { return ::kill(helper, 0) != 0; }));
  // A second stop finds nothing to end.
  EXPECT_EQ(*stop_comfyui(json::object(), *state), (json{{"ok", true}, {"was_running", false}}));
}

TEST_F(ComfyUi, CrashedServerStillCountsAsRunning) {
  const stdfs::path comfy = make_comfy(home.path() / "ComfyUI");
  (void)state->update_config([&](BridgeConfig& c) { c.comfy_path = comfy.string(); });
  // The fake python exits at once with status 1.
  state->set_python_bin(bin.add("python3", "exit 1\n").string());
  ASSERT_TRUE(start_comfyui(json::object(), *state));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // After the process has ended the slot is still filled, so start reports already running and
  // stop reports was_running.
  EXPECT_EQ(*start_comfyui(json::object(), *state),
            (json{{"already_running", true}, {"ok", true}}));
  EXPECT_EQ(*stop_comfyui(json::object(), *state), (json{{"ok", true}, {"was_running", true}}));
}

}  // namespace
}  // namespace nimo_bridge::commands
