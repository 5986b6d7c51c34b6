#include "state.h"

#include <gtest/gtest.h>

#include "routes/health.h"
#include "support/fs.h"
#include "support/json.h"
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

TEST(Health, UptimeIsCutTowardZero) {
  using namespace std::chrono;
  support::time::SystemTime start{seconds(1000)};
  EXPECT_EQ(routes::uptime_secs(start, start), 0);
  EXPECT_EQ(routes::uptime_secs(start, start + milliseconds(1900)), 1);
  EXPECT_EQ(routes::uptime_secs(start, start - milliseconds(1500)), -1);
}

// The body written from its prefix must be the one a whole dump of the reply gives, at every
// uptime and for an instance id that needs escaping (or holds bytes that are not UTF-8).
TEST(Health, BodyIsTheWholeReplyDumpedAtEveryUptime) {
  using namespace std::chrono;
  for (const std::string& instance_id : {std::string("bridge-0f8fad5b-d9cb-469f-a165-70867728950e"),
                                         std::string("bridge-\"quoted\"\\\n\x01\u00e9\xff")}) {
    auto state = std::make_shared<AppState>(BridgeConfig{}, instance_id);
    const routes::HealthReplyWriter writer(state);
    for (const auto offset :
         {nanoseconds(0), nanoseconds(milliseconds(1900)), nanoseconds(milliseconds(-1500)),
          nanoseconds(hours(24 * 365 * 30)), nanoseconds(hours(-24 * 365 * 30))}) {
      nlohmann::ordered_json reply;
      reply["status"] = "ok";
      reply["version"] = "0.1.0";
      reply["bridge_id"] = instance_id;
      reply["uptime_secs"] = routes::uptime_secs(state->started_at, state->started_at + offset);
      EXPECT_EQ(writer.body(state->started_at + offset), support::json::dump_compact(reply))
          << offset.count();
    }
  }
}

}  // namespace
}  // namespace nimo_bridge
