#include "config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/fs.h"
#include "test_env.h"

namespace nimo_bridge {
namespace {

TEST(ConfigParse, AcceptsWhatTheFileMayHold) {
  auto only_flag = parse_config(R"({"onboarding_done": true})");
  ASSERT_TRUE(only_flag);
  EXPECT_EQ(*only_flag, (BridgeConfig{.onboarding_done = true}));

  auto full = parse_config(R"({"ollama_base":"http://h:1","comfy_path":"/c","comfy_host":"",
    "comfy_port":8189,"python_bin":null,"onboarding_done":false,"extra":[1]})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->ollama_base, "http://h:1");
  EXPECT_EQ(full->comfy_host, "");
  EXPECT_EQ(full->comfy_port, 8189);
  EXPECT_FALSE(full->python_bin);

  auto array = parse_config(R"(["http://o", null, "h"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->ollama_base, "http://o");
  EXPECT_EQ(array->comfy_host, "h");
}

TEST(ConfigParse, RefusesTheWholeFileOnOneBadValue) {
  const char* bad[] = {
      "",
      "{",
      R"({"comfy_port": 70000})",
      R"({"comfy_port": -1})",
      R"({"comfy_port": "8188"})",
      R"({"comfy_port": 1.5})",
      R"({"onboarding_done": null})",
      R"({"ollama_base": 5})",
      R"({"comfy_host": "a", "comfy_host": "b"})",
      R"({} x)",
      R"([null, null, null, null, null, false, 1])",
      R"("text")",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_config(text)) << text;
}

TEST(ConfigFile, LayoutAndRoundTrip) {
  BridgeConfig config{.ollama_base = "http://x", .comfy_port = 8188, .onboarding_done = true};
  EXPECT_EQ(render_config(config),
            "{\n  \"ollama_base\": \"http://x\",\n  \"comfy_path\": null,\n  \"comfy_host\": null,\n"
            "  \"comfy_port\": 8188,\n  \"python_bin\": null,\n  \"onboarding_done\": true\n}");
  EXPECT_EQ(parse_config(render_config(config)).value(), config);
}

TEST(ConfigFile, LoadAndSaveInATemporaryHome) {
  TempHome home;
  EXPECT_EQ(load_config(), BridgeConfig{});  // no file: silent defaults

  ASSERT_TRUE(save_config(BridgeConfig{.comfy_host = "box"}));
  EXPECT_EQ(config_path(), home.path() / ".local/share/tavra/config.json");
  EXPECT_EQ(load_config().comfy_host, "box");

  // A malformed file gives defaults and is left as it was.
  ASSERT_TRUE(support::fs::write_file_atomic(config_path(), R"({"comfy_port": 70000})"));
  EXPECT_EQ(load_config(), BridgeConfig{});
  EXPECT_EQ(support::fs::read_file(config_path()).value(), R"({"comfy_port": 70000})");
}

TEST(ConfigFile, SaveReportsAFolderThatCannotBeMade) {
  TempHome home;
  ASSERT_TRUE(support::fs::write_file_atomic(home.path() / ".local", "not a folder"));
  auto saved = save_config(BridgeConfig{});
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message.find("(os error"), std::string::npos) << saved.error().message;
}

}  // namespace
}  // namespace nimo_bridge
