#include "state.h"

#include <gtest/gtest.h>

#include "support/fs.h"
#include "test_env.h"

namespace nimo_bridge {
namespace {

TEST(OllamaBase, EnvironmentRule) {
  struct Case {
    const char* value;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, "http://localhost:11434"},
      {"0.0.0.0:11434", "http://0.0.0.0:11434"},
      {"  https://192.168.1.5:11434//  ", "https://192.168.1.5:11434"},
      {"/", "http://localhost:11434"},
      {"   ", "http://localhost:11434"},
      {"HTTP://192.168.1.5", "http://HTTP://192.168.1.5"},
      {"http://box", "http://box"},
      {"\u3000https://box:1/\u00a0", "https://box:1"},
      {"\u2003", "http://localhost:11434"},
      {"\xff\xfe", "http://localhost:11434"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ollama_base_from_env(c.value), c.expected) << (c.value ? c.value : "(unset)");
}

TEST(AppStateSettings, StoredValuesWinAndDefaultsFillIn) {
  TempHome home;
  ScopedEnv ollama("OLLAMA_HOST", "elsewhere:1");
  auto state = AppState::create(BridgeConfig{.ollama_base = "http://stored//", .comfy_host = ""});
  EXPECT_EQ(state->ollama_base(), "http://stored//");
  EXPECT_EQ(state->comfy_host(), "");
  EXPECT_EQ(state->comfy_port(), 8188);
  EXPECT_TRUE(state->instance_id.starts_with("bridge-"));
  EXPECT_EQ(state->instance_id.size(), 7u + 36u);

  auto changed = state->update_config([](BridgeConfig& c) { c.ollama_base.reset(); });
  ASSERT_TRUE(changed);
  EXPECT_EQ(state->ollama_base(), "http://elsewhere:1");
  EXPECT_EQ(load_config(), *changed);  // the first save created the folder and the file
}

TEST(AppStateSettings, AFailedSaveKeepsTheChangeInMemory) {
  TempHome home;
  ASSERT_TRUE(support::fs::write_file_atomic(home.path() / ".local", "blocks the data folder"));
  auto state = AppState::create({});
  auto changed = state->update_config([](BridgeConfig& c) { c.comfy_port = 9000; });
  EXPECT_FALSE(changed);
  EXPECT_EQ(state->comfy_port(), 9000);
  state->set_python_bin("/opt/python3");
  EXPECT_EQ(state->python_bin(), "/opt/python3");
  EXPECT_EQ(state->config_snapshot().python_bin, "/opt/python3");
}

}  // namespace
}  // namespace nimo_bridge
