// Texts that commands hand to other programs where those programs also read options: one that
// begins with "-" is refused before anything starts, with the same wording as the git address.

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "commands/args.h"
#include "commands/fake_bin.h"
#include "commands/lmstudio.h"
#include "commands/video.h"
#include "commands/voice.h"
#include "test_env.h"

namespace nimo_bridge::commands {
namespace {

using nlohmann::json;
using test_support::FakeBin;
namespace stdfs = std::filesystem;

constexpr const char* video_model = "wan-2.2-ti2v-5b";
constexpr const char* audio = "UklGRg==";

// Every program a row could start is a fake that records its arguments into one file, and each
// is set up so that the command would really start it: an installed LM Studio tool, a whisper on
// PATH, a python that imports mlx_video and an installed video model.
class OptionLikeArguments : public ::testing::Test {
 protected:
  TempHome home;
  FakeBin bin;
  std::shared_ptr<AppState> state = AppState::create({});

  void SetUp() override {
    const std::string record = bin.record_args("ran.args");
    FakeBin::write_script(home.path() / ".lmstudio" / "bin" / "lms", record + "exit 0\n");
    bin.add("whisper-cli", record + "exit 0\n");
    // "-c import mlx_video" succeeds; a generation is recorded and ends at once.
    const stdfs::path python =
        bin.add("python3", "if [ \"$1\" = -c ]; then exit 0; fi\n" + record + "exit 0\n");
    state->set_python_bin(python.string());
    stdfs::create_directories(video_model_dir(video_model));
    std::ofstream(video_model_dir(video_model) / "weights") << "x";
  }

  bool ran() const { return stdfs::exists(bin.dir() / "ran.args"); }
};

TEST_F(OptionLikeArguments, RefusedBeforeAnythingStarts) {
  using Run = std::function<CommandResult(AppState&, std::shared_ptr<AppState>)>;
  const auto load = [](json args) -> Run {
    return [args](AppState& s, auto) { return lmstudio_load_model(args, s); };
  };
  const auto unload = [](json args) -> Run {
    return [args](AppState& s, auto) { return lmstudio_unload_model(args, s); };
  };
  const auto whisper = [](json args) -> Run {
    return [args](AppState& s, auto) { return transcribe(args, s); };
  };
  const auto video = [](json args) -> Run {
    return [args](AppState&, std::shared_ptr<AppState> shared) {
      return start_video_generation(shared, args);
    };
  };
  struct Case {
    const char* name;
    Run run;
    const char* field;  // nullptr: the value is not option-like, so the program runs
  };
  const Case cases[] = {
      {"lms load --yes", load(json{{"model", "--yes"}}), "model"},
      {"lms load -h", load(json{{"model", "-h"}}), "model"},
      {"lms load -", load(json{{"model", "-"}}), "model"},
      {"lms unload --all", unload(json{{"model", "--all"}}), "model"},
      {"lms unload in array form", unload(json::array({"-a"})), "model"},
      {"whisper language", whisper(json{{"audioBase64", audio}, {"language", "-m"}}), "language"},
      {"whisper model",
       whisper(json{{"audioBase64", audio}, {"language", "en"}, {"model", "--help"}}), "model"},
      {"video prompt", video(json{{"id", video_model}, {"prompt", "--output=/tmp/elsewhere.mp4"}}),
       "prompt"},
      {"video init_image",
       video(json{{"id", video_model}, {"prompt", "a fox"}, {"init_image", "-n"}}), "init_image"},
      // The controls: a dash that does not lead is just text, and the same fixture runs the
      // program.
      {"lms load with an inner dash", load(json{{"model", "qwen/-x"}}), nullptr},
      {"lms unload with a leading space", unload(json{{"model", " -x"}}), nullptr},
      {"whisper with language and model",
       whisper(json{{"audioBase64", audio}, {"language", "en"}, {"model", "m-1.bin"}}), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(bin.dir() / "ran.args");
    auto reply = c.run(*state, state);
    if (c.field) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(),
                bad_request_json(std::string(c.field) + " must not begin with \"-\""));
      EXPECT_FALSE(ran());
    } else {
      EXPECT_TRUE(reply) << reply.error().message;
      EXPECT_TRUE(ran());
    }
  }
}

}  // namespace
}  // namespace nimo_bridge::commands
