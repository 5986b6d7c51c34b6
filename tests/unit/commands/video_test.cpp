/*
 * Drives the MLX video commands against a fake python3 placed by FakeBin under a temporary home.
 * fake_python writes a shell script and installs it in AppState as the python to use. The script
 * answers the import check according to whether a marker file exists and prints a version for the
 * version query. It also records the arguments of generator runs and of other calls into files in
 * the fake bin folder. Installs and generations run in the background, so tests poll the job
 * snapshots with eventually until the jobs settle. The cases cover status and the model list,
 * frame counts, both installers, the order of generation's checks, success and failure reports,
 * and the one-job limit with cancel.
 */
#include "commands/video.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/fake_bin.h"
#include "fake_cloud.h"
#include "settings.h"
#include "support/files.h"
#include "test_env.h"

namespace nimo_bridge::commands {
namespace {

using nlohmann::json;
using test_support::FakeBin;
namespace stdfs = std::filesystem;

class Video : public ::testing::Test {
 protected:
  TempHome home;
  FakeBin bin;
  std::shared_ptr<AppState> state = AppState::create({});
  // The marker file: while it exists, the fake's import check exits 0, and otherwise it exits with
  // the failing status of the test command.
  stdfs::path importable = bin.dir() / "importable";

  /// A python: "import mlx_video" works when the marker file exists; generation records its
  /// arguments and then runs `generate_body`; everything else is recorded and runs `other_body`.
  void fake_python(const std::string& generate_body, const std::string& other_body = "exit 0\n") {
    // A second argument that starts with "import importlib" prints the version wrapped in
    // non-ASCII space bytes, which the status command must trim to 0.3.1. A second argument that
    // starts with "mlx_video." is a generator run, because the first argument is -m. The file
    // other.args collects one argument per line, and later checks read it back.
    const stdfs::path python =
        bin.add("python3", "if [ \"$1\" = -c ] && [ \"$2\" = 'import mlx_video' ]; then [ -e '" +
                               importable.string() +
                               "' ]; exit $?; fi\n"
                               "case \"$2\" in import\\ importlib*) printf '\\343\\200\\200 "
                               "0.3.1\\302\\240\\n'; exit 0;; esac\n"
                               "case \"$2\" in mlx_video.*) " +
                               bin.record_args("gen.args") + generate_body +
                               " ;; esac\n"
                               "printf '%s\\n' \"$@\" >> '" +
                               (bin.dir() / "other.args").string() + "'\n" + other_body);
    // Every later command and background job in this test runs the script just written.
    state->set_python_bin(python.string());
  }
  // Starts a generation and returns its reply, recording the error message if the start fails.
  json generate_ok(const json& args) {
    auto reply = start_video_generation(state, args);
    EXPECT_TRUE(reply) << reply.error().message;
    return reply ? *reply : json();
  }
  // Waits in order: first until the job has left installing, then until progress no longer reports
  // it as running. Only then does it take the final snapshot.
  JobSnapshot wait_job() {
    EXPECT_TRUE(test_support::eventually(
        [&] { return state->video_job.snapshot().status != "installing"; }));
    EXPECT_TRUE(test_support::eventually(
        [&] { return !(*video_progress(json::object(), *state))["running"].get<bool>(); }));
    return state->video_job.snapshot();
  }
};

#if !(defined(__APPLE__) && defined(__aarch64__))
TEST_F(Video, GatedCommandsRefuseOffAppleSilicon) {
  // Off Apple Silicon, the three gated commands all return this same bad-request refusal. Status
  // still answers and reports the machine as unsupported.
  const auto refusal =
      bad_request_json("MLX video is Apple Silicon only — use the ComfyUI backend on this OS");
  EXPECT_EQ(video_install_mlx(json::object(), state).error(), refusal);
  EXPECT_EQ(video_install_model(json{{"id", "wan-2.2-ti2v-5b"}}, state).error(), refusal);
  EXPECT_EQ(video_generate(json{{"id", "wan-2.2-ti2v-5b"}, {"prompt", "p"}}, state).error(),
            refusal);
  json status = *video_status(json::object(), *state);
  EXPECT_EQ(status["appleSilicon"], false);
  EXPECT_EQ(status["available"], false);
}
#endif

TEST_F(Video, StatusAndModelList) {
  fake_python("exit 0\n");
  // Nothing is installed yet: there is no marker and no model folder, and all paths follow the
  // temporary home.
  json status = *video_status(json::object(), *state);
  EXPECT_EQ(status["mlxInstalled"], false);
  EXPECT_EQ(status["mlxVersion"], nullptr);
  EXPECT_EQ(status["pythonBin"], (bin.dir() / "python3").string());
  EXPECT_EQ(status["modelsRoot"], (home.path() / ".cache/tavra/mlx-video").string());
  EXPECT_EQ(status["outputsRoot"], (home.path() / ".local/share/tavra/videos").string());
  EXPECT_EQ(status["installedModels"], json::array());
  EXPECT_EQ(status["running"], false);

  json models = *video_list_models(json::object(), *state);
  ASSERT_EQ(models.size(), 4u);
  // The first model is compared as dumped text, which fixes every field, the key order and number
  // formatting such as 10.0.
  EXPECT_EQ(
      models[0].dump(),
      R"({"defaultFrames":49,"description":"Compact 5B for text- and image-to-video. Runs on 16 GB Macs.","family":"wan_2","id":"wan-2.2-ti2v-5b","installed":false,"minRamGB":16,"name":"Wan 2.2 TI2V 5B","repo":"mlx-community/Wan2.2-TI2V-5B-MLX","sizeGB":10.0})");
  EXPECT_EQ(models[3]["sizeGB"].dump(), "38.0");

  // An empty folder is not installed; one entry makes it installed.
  stdfs::create_directories(video_model_dir("ltx-2-unified"));
  EXPECT_FALSE(video_model_installed("ltx-2-unified"));
  test_support::put(video_model_dir("ltx-2-unified") / "config.json", "x");
  // Creating the marker makes the import check pass, so status now reports mlx as installed, with
  // the version the fake prints.
  test_support::put(importable, "x");
  status = *video_status(json::object(), *state);
  EXPECT_EQ(status["installedModels"], json::array({"ltx-2-unified"}));
  EXPECT_EQ(status["mlxInstalled"], true);
  EXPECT_EQ(status["mlxVersion"], "0.3.1");
}

TEST_F(Video, FrameCounts) {
  const VideoModel& wan = *find_video_model("wan-2.2-ti2v-5b");
  const VideoModel& ltx = *find_video_model("ltx-2-unified");
  // Traced from the expectations: with seconds given, the count is seconds times the frame rate
  // (2.5 s at 30 gives 75, and 5 s with no rate gives 120). A tiny duration still gives 1 frame.
  // Without seconds, the model's default applies (49 for wan, 97 for ltx). A product too big for
  // 32 bits saturates at 4294967295.
  EXPECT_EQ(video_frame_count(wan, 5.0F, std::nullopt), 120u);
  EXPECT_EQ(video_frame_count(wan, 5.0F, 0u), 5u);
  EXPECT_EQ(video_frame_count(wan, 0.01F, std::nullopt), 1u);
  EXPECT_EQ(video_frame_count(wan, 2.5F, 30u), 75u);
  EXPECT_EQ(video_frame_count(wan, std::nullopt, 30u), 49u);
  EXPECT_EQ(video_frame_count(ltx, std::nullopt, std::nullopt), 97u);
  EXPECT_EQ(video_frame_count(wan, 1e30F, 1000u), 4294967295u);
  EXPECT_EQ(find_video_model("nope"), nullptr);
}

TEST_F(Video, Installers) {
  fake_python("exit 0\n", "exit 0\n");
  // The package installs but still does not import.
  ASSERT_EQ(*start_mlx_video_install(state), (json{{"ok", true}, {"status", "installing"}}));
  // Pip succeeds in the fake, but the import check still fails, so the background job ends in
  // error.
  ASSERT_TRUE(test_support::eventually(
      [&] { return state->mlx_video_install.snapshot().status == "error"; }));
  EXPECT_EQ(state->mlx_video_install.snapshot().error,
            "pip install finished but `import mlx_video` still fails");
  // other.args holds the exact pip command line the installer ran.
  EXPECT_EQ(bin.lines("other.args"),
            (std::vector<std::string>{"-m", "pip", "install", "--upgrade",
                                      "git+" + std::string(settings::MLX_VIDEO_REPO_URL)}));
  test_support::put(importable, "x");
  EXPECT_EQ(*start_mlx_video_install(state), (json{{"ok", true}, {"status", "complete"}}));
  EXPECT_EQ(state->mlx_video_install.snapshot().logs.back(), "mlx-video already installed");

  EXPECT_EQ(start_video_model_install(state, json{{"id", "nope"}}).error(),
            bad_request_json("unknown video model id: nope"));
  // The file is cleared so the next check sees only the model download's call.
  stdfs::remove(bin.dir() / "other.args");
  ASSERT_EQ(*start_video_model_install(state, json{{"id", "wan-2.2-ti2v-5b"}}),
            (json{{"id", "wan-2.2-ti2v-5b"}, {"ok", true}, {"status", "installing"}}));
  // The fake download writes nothing, and the empty model folder makes the job fail.
  ASSERT_TRUE(test_support::eventually(
      [&] { return state->video_model_install.snapshot().status == "error"; }));
  EXPECT_EQ(state->video_model_install.snapshot().error,
            "download finished but model directory is empty");
  // The download runs as a python -c snippet with the repo and the target folder embedded as
  // quoted Python strings.
  EXPECT_EQ(bin.lines("other.args"),
            (std::vector<std::string>{
                "-c",
                "from huggingface_hub import snapshot_download; snapshot_download(repo_id="
                "\"mlx-community/Wan2.2-TI2V-5B-MLX\", local_dir=\"" +
                    video_model_dir("wan-2.2-ti2v-5b").string() + "\")"}));
  // One file in the model folder makes the model count as installed, so the next request reports
  // complete at once.
  test_support::put(video_model_dir("wan-2.2-ti2v-5b") / "model.safetensors", "x");
  EXPECT_EQ(*start_video_model_install(state, json{{"id", "wan-2.2-ti2v-5b"}}),
            (json{{"id", "wan-2.2-ti2v-5b"}, {"ok", true}, {"status", "complete"}}));
  // Quotes, backslashes and newlines are escaped with a backslash, and a control byte becomes a \x
  // escape, all inside double quotes.
  EXPECT_EQ(python_string_literal("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
}

TEST_F(Video, GenerateChecksInOrder) {
  fake_python("exit 0\n");
  // The checks run in order: unknown id, then missing model files, then missing mlx-video. Each
  // step makes the earlier check pass so that the next one is reached.
  EXPECT_EQ(start_video_generation(state, json{{"id", "x"}, {"prompt", "p"}}).error(),
            bad_request_json("unknown video model id: x"));
  EXPECT_EQ(
      start_video_generation(state, json{{"id", "wan-2.2-ti2v-5b"}, {"prompt", "p"}}).error(),
      bad_request_json("model wan-2.2-ti2v-5b not installed — run video_install_model first"));
  test_support::put(video_model_dir("wan-2.2-ti2v-5b") / "m", "x");
  EXPECT_EQ(start_video_generation(state, json{{"id", "wan-2.2-ti2v-5b"}, {"prompt", "p"}}).error(),
            bad_request_json("mlx-video not installed — run video_install_mlx first"));
}

TEST_F(Video, GenerateRunsAndReports) {
  test_support::put(video_model_dir("wan-2.2-ti2v-5b") / "m", "x");
  test_support::put(importable, "x");
  // Writes the file named after "--output" (the seventh argument) and prints a line.
  fake_python("echo rendering; : > \"$8\"; exit 0");
  // A negative seed and an init image are passed through as flags after the frame count.
  json reply = generate_ok(json{
      {"id", "wan-2.2-ti2v-5b"}, {"prompt", "a fox"}, {"seed", -7}, {"init_image", "/tmp/i.png"}});
  const std::string job = reply["jobId"];
  // The 32-character job id names the output file in the outputs folder.
  EXPECT_EQ(job.size(), 32u);
  const std::string output = (video_outputs_root() / (job + ".mp4")).string();
  EXPECT_EQ(reply["output"], output);
  auto snap = wait_job();
  EXPECT_EQ(snap.status, "complete") << (snap.error ? *snap.error : "");
  EXPECT_EQ(snap.logs.back(), "job " + job + " complete → " + output);
  EXPECT_EQ(snap.logs.at(0), "job " + job + " → " + output);
  // The logged command hides the prompt behind an ellipsis, while gen.args shows the real argument
  // list.
  EXPECT_EQ(snap.logs.at(1), "python -m mlx_video.wan_2.generate --prompt … --model-dir " +
                                 video_model_dir("wan-2.2-ti2v-5b").string() + " -n 49");
  EXPECT_NE(std::find(snap.logs.begin(), snap.logs.end(), "rendering"), snap.logs.end());
  EXPECT_EQ(bin.lines("gen.args"),
            (std::vector<std::string>{"-m", "mlx_video.wan_2.generate", "--prompt", "a fox",
                                      "--model-dir", video_model_dir("wan-2.2-ti2v-5b").string(),
                                      "--output", output, "-n", "49", "--seed", "-7",
                                      "--init-image", "/tmp/i.png"}));

  // Exit 0 without the file is a failure.
  fake_python("exit 0");
  // 5 seconds at the model's default rate gives 120 frames, seen as the tenth recorded argument.
  // The fake exits 0 but writes no file, so the job reports an error.
  generate_ok(json{{"id", "wan-2.2-ti2v-5b"}, {"prompt", "p"}, {"seconds", 5}});
  snap = wait_job();
  EXPECT_EQ(snap.error, "mlx_video exited Some(0)");
  EXPECT_EQ(bin.lines("gen.args").at(9), "120");
}

TEST_F(Video, FailingGeneratorEndsTheJob) {
  test_support::put(video_model_dir("ltx-2-unified") / "m", "x");
  test_support::put(importable, "x");
  // The reason comes last, and late (here from a process the generator started, after the
  // generator's exit): the job reads as ended only once it is in the log.
  fake_python("(/bin/sleep 0.3; echo 'out of memory' >&2) & exit 9");
  // The background job must wait for the late stderr line before the snapshot counts it as ended.
  generate_ok(json{{"id", "ltx-2-unified"}, {"prompt", "p"}});
  auto snap = wait_job();
  EXPECT_EQ(snap.error, "mlx_video exited Some(9)");
  EXPECT_NE(std::find(snap.logs.begin(), snap.logs.end(), "out of memory"), snap.logs.end());

  // A process left behind that keeps the stream open does not keep the job from ending.
  fake_python("(/bin/sleep 25) & echo 'out of memory' >&2; exit 9");
  generate_ok(json{{"id", "ltx-2-unified"}, {"prompt", "p"}});
  snap = wait_job();
  // The job still ends with the generator's exit status, and the stderr line is logged even though
  // the sleep keeps the stream open.
  EXPECT_EQ(snap.error, "mlx_video exited Some(9)");
  EXPECT_NE(std::find(snap.logs.begin(), snap.logs.end(), "out of memory"), snap.logs.end());
}

TEST_F(Video, OneAtATimeAndCancel) {
  test_support::put(video_model_dir("ltx-2-unified") / "m", "x");
  test_support::put(importable, "x");
  // The generator becomes a real sleep (same process), so the cancel leaves nothing behind.
  for (const char* folder : {"/bin", "/usr/bin"})
    if (stdfs::exists(stdfs::path(folder) / "sleep") && !stdfs::exists(bin.dir() / "sleep"))
      stdfs::create_symlink(stdfs::path(folder) / "sleep", bin.dir() / "sleep");
  // exec replaces the script with sleep, so cancelling kills the very process that holds the
  // pipes.
  fake_python("exec sleep 60");
  generate_ok(json{{"id", "ltx-2-unified"}, {"prompt", "p"}});
  // A second start is refused while the first job runs.
  EXPECT_EQ(start_video_generation(state, json{{"id", "ltx-2-unified"}, {"prompt", "p"}}).error(),
            bad_request_json("a video generation is already running — cancel it first"));
  EXPECT_EQ((*video_progress(json::object(), *state))["running"], true);
  EXPECT_EQ(*video_cancel(json::object(), *state), (json{{"ok", true}, {"was_running", true}}));
  // Gives the background job time to record the cancel before progress is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  json progress = *video_progress(json::object(), *state);
  EXPECT_EQ(progress["running"], false);
  EXPECT_EQ(progress["status"], "error");
  EXPECT_EQ(progress["error"], "cancelled");
  // A cancelled job reports the error "cancelled" and logs no exit-status line.
  for (const auto& line : progress["logs"])
    EXPECT_FALSE(line.get<std::string>().starts_with("mlx_video exited"));
  // A second cancel still succeeds but reports that nothing was running.
  EXPECT_EQ(*video_cancel(json::object(), *state), (json{{"ok", true}, {"was_running", false}}));
}

}  // namespace
}  // namespace nimo_bridge::commands
