/*
 * Tests the MLX diffusion commands: status, install, server start and the forwarding of image
 * generation. The Mlx fixture gives a temporary home and a fake bin folder. fake_python builds
 * python scripts that log every call to calls.log and, when asked for a venv, create stub pip and
 * python inside it. An install can then be checked by its job log, the calls made and the files
 * written. install() runs the install job on the test thread between marking it started and taking
 * a snapshot. The generate tests aim mlx_generate_at at a LocalHttpServer or a closed port.
 */
#include "commands/mlx.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/fake_bin.h"
#include "fake_cloud.h"
#include "test_env.h"

namespace nimo_bridge::commands {
namespace {

using nlohmann::json;
using test_support::CannedAnswer;
using test_support::FakeBin;
using test_support::LocalHttpServer;
using test_support::run_awaitable;
using test_support::SeenRequest;
namespace stdfs = std::filesystem;

class Mlx : public ::testing::Test {
 protected:
  TempHome home;
  FakeBin bin;
  std::shared_ptr<AppState> state = AppState::create({});

  // Links the system's mkdir and cat into bin so that they stay reachable for the fake scripts and
  // the install steps.
  void SetUp() override { test_support::link_real_tools(bin, {"mkdir", "cat"}); }
  JobSnapshot install() {
    // The job is marked running first. The snapshot is taken right after run_mlx_diffusion_install
    // returns, and the tests expect a final status there, so the install has ended by then.
    state->mlx_diffusion_install.start();
    run_mlx_diffusion_install(state);
    return state->mlx_diffusion_install.snapshot();
  }
  /// A python3 that reports `version` and, asked for a venv, makes one whose pip runs `pip_body`
  /// and whose python records HF_HOME.
  void fake_python(const std::string& name, const std::string& version,
                   const std::string& pip_body = "exit 0\n") {
    // Every fake appends to this one log, so its line order shows the order of the install's
    // steps.
    const std::string log = (bin.dir() / "calls.log").string();
    // "--version" prints the given text. Any other call is expected as "-m venv <path>": the
    // script logs itself and writes bin/pip and bin/python under $3, the venv path. The stub pip
    // logs "pip" with its arguments, then runs pip_body. The stub python logs "prefetch" with
    // HF_HOME, which shows the cache folder the install sets.
    bin.add(name, "if [ \"$1\" = --version ]; then echo '" + version +
                      "'; exit 0; fi\n"
                      "echo \"$0 $*\" >> '" +
                      log +
                      "'\n"
                      "mkdir -p \"$3/bin\"\n"
                      "printf '#!/bin/sh\\necho \"pip $*\" >> " +
                      log + "\\n" + pip_body +
                      "' > \"$3/bin/pip\"\n"
                      "printf '#!/bin/sh\\necho \"prefetch $HF_HOME\" >> " +
                      log +
                      "\\n' > \"$3/bin/python\"\n"
                      "chmod 755 \"$3/bin/pip\" \"$3/bin/python\"\n");
  }
};

TEST_F(Mlx, StatusOnAFreshSystem) {
  AppState& s = *state;
  // Nothing is installed or running. The port is fixed at 47712, and venv is the interpreter path
  // whether or not it exists.
  EXPECT_EQ(*mlx_status(json::object(), s), (json{{"installed", false},
                                                  {"port", 47712},
                                                  {"running", false},
                                                  {"venv", mlx_venv_python().string()}}));
  // The venv sits under the home folder's .local/share/tavra/mlx.
  EXPECT_EQ(mlx_venv_python(), home.path() / ".local/share/tavra/mlx/venv/bin/python");
}

#if !defined(__APPLE__)
TEST_F(Mlx, InstallIsMacOnly) {
  // Off macOS the install is refused with 400 before any job starts, so the job stays idle.
  EXPECT_EQ(install_mlx_diffusion(json::object(), state).error(),
            bad_request_json("MLX-Stable-Diffusion is macOS-only in v1"));
  EXPECT_EQ(state->mlx_diffusion_install.snapshot().status, "idle");
}
#endif

TEST_F(Mlx, ClipText) {
  // Up to 800 bytes pass unchanged.
  EXPECT_EQ(clip_text(std::string(800, 'a')), std::string(800, 'a'));
  // Longer text keeps its first 800 bytes and gains an ellipsis.
  EXPECT_EQ(clip_text(std::string(5000, 'a')), std::string(800, 'a') + "…");
  // Byte 800 inside "é": the cut goes before the character.
  EXPECT_EQ(clip_text(std::string(799, 'a') + "é" + "zz"), std::string(799, 'a') + "…");
}

TEST_F(Mlx, FullInstallWritesFilesAndRunsSteps) {
  // python3 reports 3.9.6, below 3.11, so the install goes on to python3.11 and logs that one as
  // the interpreter.
  fake_python("python3", "Python 3.9.6");
  fake_python("python3.11", "Python 3.11.4");
  auto snap = install();
  ASSERT_EQ(snap.status, "complete") << (snap.error ? *snap.error : "");
  const stdfs::path dir = mlx_dir();
  EXPECT_EQ(snap.logs, (std::vector<std::string>{
                           "Python: " + (bin.dir() / "python3.11").string(),
                           "creating venv at " + (dir / "venv").string(),
                           "running pip install (this pulls torch + diffusers, ~3 GB)",
                           "pip install complete",
                           "pre-pulling stabilityai/sd-turbo (~1.4 GB)",
                           "model pre-pull complete",
                           "MLX-Stable-Diffusion ready",
                       }));
  // Three calls run in order. The chosen python creates the venv. The venv's pip installs from
  // requirements.txt. The venv's python prefetches with HF_HOME set to the cache folder.
  EXPECT_EQ(bin.lines("calls.log"),
            (std::vector<std::string>{
                (bin.dir() / "python3.11").string() + " -m venv " + (dir / "venv").string(),
                "pip install --upgrade -r " + (dir / "requirements.txt").string(),
                "prefetch " + (dir / "cache").string()}));
  std::ifstream req(dir / "requirements.txt");
  std::vector<std::string> lines;
  // Blank lines and lines starting with '#' are skipped, so only the requirement pins are
  // compared.
  for (std::string line; std::getline(req, line);)
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "torch>=2.1.0", "diffusers>=0.27.0", "transformers>=4.39.0",
                       "accelerate>=0.27.0", "safetensors>=0.4.0", "huggingface_hub>=0.20.0",
                       "fastapi>=0.110.0", "uvicorn[standard]>=0.29.0", "pillow>=10.0.0"}));
  EXPECT_TRUE(stdfs::exists(dir / "server.py"));
  // The embedded server script refers to NIMO_MLX_PORT, the variable mlx_start sets for the port.
  EXPECT_NE(std::string(mlx_server_py()).find("NIMO_MLX_PORT"), std::string::npos);

  // Again: the venv is reused, pip runs again.
  stdfs::remove(bin.dir() / "calls.log");
  snap = install();
  ASSERT_EQ(snap.status, "complete");
  // Only the pip and prefetch lines appear, because the existing venv is not created again.
  EXPECT_EQ(bin.lines("calls.log").size(), 2u);
  EXPECT_EQ(
      std::count(snap.logs.begin(), snap.logs.end(), "creating venv at " + (dir / "venv").string()),
      0);
}

TEST_F(Mlx, VersionTextIsTrimmedOfWhiteSpaceOfEveryScript) {
  // Were the ideographic space kept, "Python " would not be a prefix and 3.13 would be refused.
  fake_python("python3", "\u3000Python 3.13.0\u00a0");
  auto snap = install();
  ASSERT_EQ(snap.status, "complete") << (snap.error ? *snap.error : "");
  // Once trimmed, python3's 3.13 passes the check, and the log names it as the interpreter.
  EXPECT_EQ(snap.logs.front(), "Python: " + (bin.dir() / "python3").string());
}

TEST_F(Mlx, InstallFailures) {
  fake_python("python3", "Python 3.9.6");
  // With only 3.9.6 available, the job ends with an error naming the needed version.
  EXPECT_EQ(install().error,
            "Python ≥ 3.11 not found. Install via `brew install python@3.12` and retry.");
  // pip writes 5000 bytes to standard error and fails. The job error keeps 800 of them plus an
  // ellipsis, as clip_text does.
  fake_python("python3", "Python 3.13.0",
              "i=0; while [ $i -lt 5000 ]; do printf x >&2; i=$((i+1)); done; exit 1\n");
  EXPECT_EQ(install().error, "pip install failed: " + std::string(800, 'x') + "…");
}

TEST_F(Mlx, StartNeedsInstallAndStartsEachTime) {
  // Without the venv's python, start is refused with 400.
  EXPECT_EQ(mlx_start(json::object(), *state).error(),
            bad_request_json("MLX not installed yet — run install_mlx_diffusion first"));
  // The fake server prints its first argument and two environment variables to standard output,
  // and "oops" to standard error. Both streams reach server.log.
  FakeBin::write_script(mlx_venv_python(),
                        "echo \"start $1 $NIMO_MLX_PORT $HF_HOME\"\necho oops >&2\n");
  const json expected{{"log", (mlx_dir() / "server.log").string()}, {"ok", true}, {"port", 47712}};
  const std::string line =
      "start " + (mlx_dir() / "server.py").string() + " 47712 " + (mlx_dir() / "cache").string();
  // The server runs in the background, so the log is polled until it holds exactly the wanted
  // lines.
  auto logged = [&](const std::vector<std::string>& wanted) {
    return test_support::eventually([&] {
      std::ifstream in(mlx_dir() / "server.log");
      std::vector<std::string> lines;
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      return lines == wanted;
    });
  };
  // The second start waits for the first server's lines: two servers at once may interleave.
  EXPECT_EQ(*mlx_start(json::object(), *state), expected);
  EXPECT_TRUE(logged({line, "oops"}));
  EXPECT_EQ(*mlx_start(json::object(), *state), expected);
  // The second start launches another process and appends to server.log rather than truncating it.
  EXPECT_TRUE(logged({line, "oops", line, "oops"}));
}

TEST_F(Mlx, StartReportsALogThatCannotBeOpenedWithTheSystemError) {
  FakeBin::write_script(mlx_venv_python(),
                        "echo started >> '" + (bin.dir() / "ran").string() + "'\n");
  // A directory where server.log should be makes opening the log fail.
  stdfs::create_directories(mlx_dir() / "server.log");
  EXPECT_EQ(mlx_start(json::object(), *state).error(),
            internal_error_json("log open: Is a directory (os error 21)"));
  // The log is opened before the server is spawned, so the failed open leaves the python unrun.
  EXPECT_FALSE(stdfs::exists(bin.dir() / "ran"));
}

TEST_F(Mlx, GenerateForwardsAndPassesThrough) {
  LocalHttpServer server([](const SeenRequest& seen) {
    if (seen.body.find("fail") != std::string::npos)
      return CannedAnswer{.status = 500, .body = R"({"detail":"generate: boom"})"};
    return CannedAnswer{.status = 200,
                        .body = R"({"width":512,"image_base64":"AA==","steps":4,"height":512})"};
  });
  auto ok = run_awaitable(mlx_generate_at(json{{"prompt", "a cat"}}, server.base_url()));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, (json{{"height", 512}, {"image_base64", "AA=="}, {"steps", 4}, {"width", 512}}));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/generate");
  EXPECT_EQ(server.requests()[0].header("Content-Type"), "application/json");
  // The forwarded body adds height 512, width 512, steps 4 and a null seed to the prompt, with the
  // keys in sorted order.
  EXPECT_EQ(server.requests()[0].body,
            R"({"height":512,"prompt":"a cat","seed":null,"steps":4,"width":512})");

  // A non-2xx answer becomes a 500 carrying the status, its phrase and the body.
  EXPECT_EQ(run_awaitable(mlx_generate_at(json{{"prompt", "fail"}}, server.base_url())).error(),
            internal_error_json(R"(HTTP 500 Internal Server Error: {"detail":"generate: boom"})"));
  auto missing = run_awaitable(mlx_generate_at(json::object(), server.base_url()));
  // An argument without a prompt is a 400.
  EXPECT_EQ(missing.error().status, 400);

  const std::string closed = "http://127.0.0.1:" + std::to_string(test_support::closed_port());
  auto unreachable = run_awaitable(mlx_generate_at(json{{"prompt", "x"}}, closed));
  ASSERT_FALSE(unreachable);
  // Connection failures get a "mlx unreachable: " prefix followed by the client's text.
  EXPECT_TRUE(unreachable.error().message.starts_with("mlx unreachable: "))
      << unreachable.error().message;
}

TEST_F(Mlx, GenerateNamesAnyStatusByTheRegisteredPhrase) {
  struct Case {
    unsigned status;
    std::string_view named;
  };
  // 418 and 425 are registered phrases many tables lack; 599 has none and must not get one.
  const Case cases[] = {{418, "418 I'm a teapot"},
                        {425, "425 Too Early"},
                        {503, "503 Service Unavailable"},
                        {599, "599 <unknown status code>"}};
  for (const Case& c : cases) {
    // A fresh server per case answers with that case's status and the body "no".
    LocalHttpServer server(
        [&](const SeenRequest&) { return CannedAnswer{.status = c.status, .body = "no"}; });
    EXPECT_EQ(run_awaitable(mlx_generate_at(json{{"prompt", "x"}}, server.base_url())).error(),
              internal_error_json(fmt::format("HTTP {}: no", c.named)));
  }
}

}  // namespace
}  // namespace nimo_bridge::commands
