#include "state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/fs.h"
#include "support/log.h"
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
  support::log::init({.filter = {.default_level = support::log::Level::info}});
  ::testing::internal::CaptureStdout();
  state->set_python_bin("/opt/python3");
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(state->python_bin(), "/opt/python3");
  EXPECT_EQ(state->config_snapshot().python_bin, "/opt/python3");
  EXPECT_NE(log.find("nimo_bridge::state: could not save python_bin /opt/python3 to config.json: "),
            std::string::npos)
      << log;
}

// Changes from many threads at once, each made to the copy the one before it left. Once a
// change's save has ended the file holds that copy or a later one, never an older copy whose
// save happened to end later; at the end it holds the last.
TEST(AppStateSettings, TheFileNeverGoesBackToAnOlderCopy) {
  TempHome home;
  auto state = AppState::create({});
  constexpr int writers = 8;
  constexpr int changes_each = 25;
  std::atomic<int> went_back = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i)
    threads.emplace_back([&state, &went_back] {
      for (int n = 0; n < changes_each; ++n) {
        auto changed = state->update_config([](BridgeConfig& config) {
          config.comfy_port = static_cast<std::uint16_t>(config.comfy_port.value_or(0) + 1);
        });
        ASSERT_TRUE(changed) << changed.error().message;
        if (load_config().comfy_port.value_or(0) < changed->comfy_port) ++went_back;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(went_back, 0);
  EXPECT_EQ(state->comfy_port(), writers * changes_each);
  EXPECT_EQ(load_config().comfy_port, writers * changes_each);
}

}  // namespace
}  // namespace nimo_bridge
