/*
 * Tests the commands that drive the lms tool and the probes of the local server's HTTP endpoints.
 * The LmStudioCli fixture uses a temporary home folder and a fake bin folder, writes fake lms
 * scripts into one or the other, and reads back the arguments each script recorded, so each test
 * checks both the JSON reply and the exact command line. The probe tests aim the *_at variants at
 * a LocalHttpServer with canned answers or at a closed port. The install test polls the shared job
 * in AppState until it stops running.
 */
#include "commands/lmstudio.h"

#include <filesystem>
#include <string>
#include <vector>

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

class LmStudioCli : public ::testing::Test {
 protected:
  TempHome home;
  FakeBin bin;
  std::shared_ptr<AppState> state = AppState::create({});

  // The home-folder location that find_lms_cli checks before PATH, as
  // FindPrefersTheHomeFolderOverPath shows.
  stdfs::path home_cli() const { return home.path() / ".lmstudio" / "bin" / "lms"; }
  /// The tool in the home folder: records its arguments, then runs `body`.
  void fake_lms(const std::string& body) {
    // Each call rewrites the script with the argument recorder in front of `body`, and the
    // per-case checks in StartServer rely on lms_args then holding only the latest run's
    // arguments.
    FakeBin::write_script(home_cli(), bin.record_args("lms.args") + body);
  }
  std::vector<std::string> lms_args() const { return bin.lines("lms.args"); }
};

TEST_F(LmStudioCli, FindPrefersTheHomeFolderOverPath) {
  // Neither location has lms yet, so no path is found.
  EXPECT_EQ(find_lms_cli(), std::nullopt);
  const stdfs::path on_path = bin.add("lms", "exit 0\n");
  EXPECT_EQ(find_lms_cli(), on_path);
  fake_lms("exit 0\n");
  EXPECT_EQ(find_lms_cli(), home_cli());
  // Any entry counts there, even one that is not executable.
  stdfs::permissions(home_cli(), stdfs::perms::owner_read);
  EXPECT_EQ(find_lms_cli(), home_cli());
}

TEST_F(LmStudioCli, StartServer) {
  struct Case {
    std::string body;
    CommandResult reply;
  };
  // Output on either stream is ignored, and success alone yields ok with the port. A nonzero exit
  // is reported in the "Some(n)" form. A tool ended by a signal has no exit code, which the
  // message spells as "None".
  const Case cases[] = {
      {"echo noise; echo more >&2; exit 0\n", json{{"ok", true}, {"port", 1234}}},
      {"exit 2\n", std::unexpected(internal_error_json("lms server start exited Some(2)"))},
      {"kill -9 $$\n", std::unexpected(internal_error_json("lms server start exited None"))},
  };
  for (const auto& c : cases) {
    fake_lms(c.body);
    EXPECT_EQ(start_lmstudio_server(json(nullptr), *state), c.reply) << c.body;
    // The same arguments are passed whatever the outcome: a CORS-enabled server on port 1234.
    EXPECT_EQ(lms_args(),
              (std::vector<std::string>{"server", "start", "--cors", "--port", "1234"}));
  }
}

TEST_F(LmStudioCli, StopServerIgnoresHowTheToolEnded) {
  // A failing stop still answers ok, so only the arguments are checked.
  fake_lms("exit 1\n");
  EXPECT_EQ(*stop_lmstudio_server(json(nullptr), *state), (json{{"ok", true}}));
  EXPECT_EQ(lms_args(), (std::vector<std::string>{"server", "stop"}));
}

TEST_F(LmStudioCli, MissingToolMessages) {
  // With no lms anywhere, starting and loading add an install hint to the message, while stopping
  // and unloading do not.
  EXPECT_EQ(start_lmstudio_server(json(nullptr), *state).error(),
            internal_error_json("lms CLI not found — install LM Studio first"));
  EXPECT_EQ(stop_lmstudio_server(json(nullptr), *state).error(),
            internal_error_json("lms CLI not found"));
  EXPECT_EQ(lmstudio_load_model(json{{"model", "m"}}, *state).error(),
            internal_error_json("lms CLI not found — install LM Studio first"));
  EXPECT_EQ(lmstudio_unload_model(json{{"model", "m"}}, *state).error(),
            internal_error_json("lms CLI not found"));
}

TEST_F(LmStudioCli, SpawnFailureNamesTheStep) {
  // Found, but not runnable.
  FakeBin::write_script(home_cli(), "exit 0\n");
  stdfs::permissions(home_cli(), stdfs::perms::owner_read);
  // Start's message says only "spawn lms", while load and unload add their subcommand to the
  // prefix.
  auto start = start_lmstudio_server(json(nullptr), *state);
  ASSERT_FALSE(start);
  EXPECT_TRUE(start.error().message.starts_with("spawn lms: ")) << start.error().message;
  auto load = lmstudio_load_model(json{{"model", "m"}}, *state);
  ASSERT_FALSE(load);
  EXPECT_TRUE(load.error().message.starts_with("spawn lms load: ")) << load.error().message;
  auto unload = lmstudio_unload_model(json{{"model", "m"}}, *state);
  EXPECT_TRUE(unload.error().message.starts_with("spawn lms unload: ")) << unload.error().message;
}

TEST_F(LmStudioCli, LoadAndUnload) {
  // The script fails with exit 9 if it can read a line from standard input. The test therefore
  // passes only when load and unload give the tool an input that is already at end-of-file.
  fake_lms("read line && echo \"stdin was not closed\" >&2 && exit 9\nexit 0\n");
  EXPECT_EQ(*lmstudio_load_model(json{{"model", "qwen/qwen3-8b"}}, *state),
            (json{{"model", "qwen/qwen3-8b"}, {"ok", true}}));
  EXPECT_EQ(lms_args(), (std::vector<std::string>{"load", "qwen/qwen3-8b"}));
  // json{"m"} is a one-element array, read positionally as the model field, the same as {"model":
  // "m"}.
  EXPECT_EQ(*lmstudio_unload_model(json{"m"}, *state), (json{{"model", "m"}, {"ok", true}}));
  EXPECT_EQ(lms_args(), (std::vector<std::string>{"unload", "m"}));

  // Standard output is dropped. Standard error is trimmed of leading spaces and trailing newlines,
  // leaving "model not found: x" after the step's prefix.
  fake_lms("echo 'ignored output'; printf '   model not found: x\\n\\n' >&2; exit 1\n");
  EXPECT_EQ(lmstudio_load_model(json{{"model", "x"}}, *state).error(),
            internal_error_json("lms load failed: model not found: x"));
  EXPECT_EQ(lmstudio_unload_model(json{{"model", "x"}}, *state).error(),
            internal_error_json("lms unload failed: model not found: x"));
  // The trimming also removes Unicode white space, not only ASCII.
  fake_lms("printf '\\343\\200\\200no such model\\302\\240\\n' >&2; exit 1\n");  // U+3000, U+00A0
  EXPECT_EQ(lmstudio_load_model(json{{"model", "x"}}, *state).error(),
            internal_error_json("lms load failed: no such model"));
}

TEST_F(LmStudioCli, BadArgumentsAre400) {
  fake_lms("exit 0\n");
  // Argument errors are 400 with the deserializer's own text: null is not a struct, and an empty
  // object lacks model.
  EXPECT_EQ(lmstudio_load_model(json(nullptr), *state).error(),
            bad_request_json("invalid type: null, expected struct LmsModelArg"));
  EXPECT_EQ(lmstudio_unload_model(json::object(), *state).error(),
            bad_request_json("missing field `model`"));
  // A model name holding a NUL byte is refused with 400.
  auto nul = lmstudio_load_model(json{{"model", std::string("a\0b", 3)}}, *state);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().status, 400);
  // The recorder never ran, so none of the three calls started an lms process.
  EXPECT_TRUE(lms_args().empty());
}

// ---- The HTTP probes ----

TEST(LmStudioServer, StatusIsWhetherModelsAnswers2xx) {
  // Captured by reference, so changing it between calls changes what the server answers.
  unsigned status = 200;
  LocalHttpServer server([&](const SeenRequest&) {
    return CannedAnswer{.status = status, .body = R"({"data": []})"};
  });
  // The reply always reports port 1234. running is true only for a 2xx answer from /v1/models.
  EXPECT_EQ(*run_awaitable(lmstudio_server_status_at(server.base_url())),
            (json{{"port", 1234}, {"running", true}}));
  EXPECT_EQ(server.requests().at(0).target, "/v1/models");
  status = 404;
  EXPECT_EQ(*run_awaitable(lmstudio_server_status_at(server.base_url())),
            (json{{"port", 1234}, {"running", false}}));
  // A refused connection counts as not running rather than as an error.
  const std::string dead = "http://127.0.0.1:" + std::to_string(test_support::closed_port());
  EXPECT_EQ(*run_awaitable(lmstudio_server_status_at(dead)),
            (json{{"port", 1234}, {"running", false}}));
}

TEST(LmStudioServer, ListLoaded) {
  CannedAnswer answer;
  LocalHttpServer server([&](const SeenRequest&) { return answer; });
  // Only objects whose id is a string and whose state is "loaded" count, so b and d are kept. A
  // missing state, a numeric id, a bare string and a missing id drop out. Data that is not an
  // array, no data field, a top-level array and a non-2xx status all give an empty list rather
  // than an error.
  const std::pair<CannedAnswer, json> cases[] = {
      {{.body = R"({"data": [{"id": "a", "state": "not-loaded"}, {"id": "b", "state": "loaded"},
                             {"id": "c"}, {"id": 7, "state": "loaded"}, "x", {"state": "loaded"},
                             {"id": "d", "state": "loaded", "type": "llm"}]})"},
       json::array({"b", "d"})},
      {{.body = R"({"data": {"id": "a"}})"}, json::array()},
      {{.body = R"({"object": "list"})"}, json::array()},
      {{.body = "[]"}, json::array()},
      {{.status = 503, .body = "not json"}, json::array()},
  };
  for (const auto& [canned, loaded] : cases) {
    answer = canned;
    auto reply = run_awaitable(lmstudio_list_loaded_at(server.base_url()));
    ASSERT_TRUE(reply) << canned.body;
    EXPECT_EQ(*reply, (json{{"loaded", loaded}})) << canned.body;
  }
  EXPECT_EQ(server.requests().at(0).target, "/api/v0/models");

  // Unlike the 503 case above, a 2xx body that is not JSON is an error with status 500.
  answer = {.body = "not json"};
  auto unparsable = run_awaitable(lmstudio_list_loaded_at(server.base_url()));
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().status, 500);
}

TEST(LmStudioServer, ListLoadedWhileDownIs500WithTheClientText) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(test_support::closed_port());
  auto reply = run_awaitable(lmstudio_list_loaded_at(dead));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().status, 500);
  EXPECT_FALSE(reply.error().message.empty());
  // The message is the HTTP client's own text, with no prefix naming lms.
  EXPECT_EQ(reply.error().message.find("lms"), std::string::npos);
}

// ---- The install instruction ----

TEST(LmStudioInstall, EndsInErrorWithTheInstructionAndStartsAgain) {
  TempHome home;
  auto state = AppState::create({});
  const std::string pointer =
      "Download the LM Studio .dmg from https://lmstudio.ai/download, then drag LM Studio.app into "
      "/Applications.";
  // Two rounds show that a job that ended in error is started again by the next call.
  for (int round = 0; round < 2; ++round) {
    auto reply = install_lmstudio(json(nullptr), state);
    EXPECT_EQ(*reply, (json{{"ok", true}, {"pointer", pointer}, {"status", "installing"}}));
    // The job runs off the calling thread, so the test polls until it stops.
    ASSERT_TRUE(test_support::eventually([&] { return !state->lmstudio_install.is_running(); }));
    auto status = *install_lmstudio_status(json(nullptr), *state);
    EXPECT_EQ(status["status"], "error");
    EXPECT_EQ(status["error"], pointer);
    // When the job fails, the instruction is logged twice: once plain and once with an "ERROR: "
    // prefix.
    EXPECT_EQ(status["logs"], (json{pointer, "ERROR: " + pointer}));
  }
  // With the job already marked running, install starts nothing new and its reply leaves out the
  // pointer.
  state->lmstudio_install.start();
  EXPECT_EQ(*install_lmstudio(json(nullptr), state),
            (json{{"ok", true}, {"status", "installing"}}));
}

}  // namespace
}  // namespace nimo_bridge::commands
