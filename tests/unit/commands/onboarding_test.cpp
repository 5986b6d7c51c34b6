/*
 * Exercises the onboarding and Ollama address settings commands against a config file written
 * under a temporary home folder. Each setter decodes its JSON body, changes the config held by
 * AppState and saves it. Each check reads the value back twice: once through the matching getter
 * and once through load_config, so both memory and disk are covered. When set_ollama_host cannot
 * decode its body it returns a 400 with the decoder's message and changes nothing, while
 * set_onboarding_done stores true for any body it cannot decode. A save that cannot be written
 * returns a 500 but leaves the new value in memory.
 */
#include "commands/onboarding.h"

#include <gtest/gtest.h>

#include <fstream>

#include "config.h"
#include "test_env.h"

namespace nimo_bridge::commands {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

// Each test gets its own home folder, OLLAMA_HOST cleared for the fixture's lifetime, and a fresh
// AppState built from an empty config.
class SettingsCommands : public ::testing::Test {
 protected:
  TempHome home_;
  // Clearing the variable makes the default address checked first in the Ollama test independent
  // of the shell that runs the tests.
  ScopedEnv ollama_host_{"OLLAMA_HOST", nullptr};
  std::shared_ptr<AppState> state_ = AppState::create({});

  // Takes the data folder's place with a file, so that config.json cannot be written.
  void block_saving() {
    // The parent folders must exist first, or the ofstream below could not create the blocking
    // file.
    stdfs::create_directories(home_.path() / ".local/share");
    std::ofstream(home_.path() / ".local/share/tavra") << "not a folder";
  }
};

// A body decodes either as an object with a boolean done or as a one-element array holding it.
// Only a decoded false stores false; every other shape, including null, a string, 0 and a
// two-element array, stores true and still succeeds.
TEST_F(SettingsCommands, OnboardingDoneIsStoredAndAnythingUndecodableCountsAsTrue) {
  struct Case {
    json body;
    bool stored;
  };
  const Case cases[] = {
      {json{{"done", false}}, false},
      {json{{"done", true}}, true},
      {json::object(), true},
      {json{{"done", nullptr}}, true},
      {nullptr, true},
      {json::array(), true},
      {json("text"), true},
      {json{{"done", "no"}}, true},
      {json{{"done", 0}}, true},
      {json::array({false}), false},
      {json::array({false, 1}), true},  // too many elements: does not decode
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    // Start from the opposite value so that the write shows.
    ASSERT_TRUE(
        state_->update_config([&](BridgeConfig& config) { config.onboarding_done = !c.stored; }));
    const auto reply = set_onboarding_done(c.body, *state_);
    ASSERT_TRUE(reply);
    // A successful set replies with JSON null, not with an object.
    EXPECT_EQ(*reply, nullptr);
    EXPECT_EQ(is_onboarding_done(nullptr, *state_), json(c.stored));
    // Reading the saved file as well catches a write that reached memory but not disk.
    EXPECT_EQ(load_config().onboarding_done, c.stored);
  }
}

TEST_F(SettingsCommands, OllamaHostIsStoredExactlyAsSent) {
  EXPECT_EQ(get_ollama_host(nullptr, *state_), json("http://localhost:11434"));
  {
    ScopedEnv env("OLLAMA_HOST", "gpu-box:11500");
    EXPECT_EQ(get_ollama_host(nullptr, *state_), json("http://gpu-box:11500"));
  }
  for (const json& body :
       {json{{"host", " http://h:1/ "}, {"extra", 1}}, json::array({"x"}), json{{"host", ""}}}) {
    SCOPED_TRACE(body.dump());
    // Takes the host from whichever form the body has, so one expectation covers both forms.
    const std::string sent = body.is_array() ? body[0] : body["host"];
    ASSERT_EQ(set_ollama_host(body, *state_), json(nullptr));
    EXPECT_EQ(get_ollama_host(nullptr, *state_), json(sent));
    EXPECT_EQ(load_config().ollama_base, sent);
  }
  // A stored empty address wins over OLLAMA_HOST.
  ScopedEnv env("OLLAMA_HOST", "gpu-box:11500");
  EXPECT_EQ(get_ollama_host(nullptr, *state_), json(""));
}

TEST_F(SettingsCommands, OllamaHostThatDoesNotDecodeIs400AndChangesNothing) {
  // Stores "kept" first, so the final load_config shows that no failed decode overwrote the saved
  // file.
  ASSERT_TRUE(set_ollama_host(json{{"host", "kept"}}, *state_));
  struct Case {
    json body;
    const char* message;
  };
  const Case cases[] = {
      {nullptr, "invalid type: null, expected struct SetOllamaHost"},
      {json::object(), "missing field `host`"},
      {json{{"host", 5}}, "invalid type: integer `5`, expected a string"},
      {json::array(), "invalid length 0, expected struct SetOllamaHost with 1 element"},
  };
  for (const auto& c : cases) {
    const auto reply = set_ollama_host(c.body, *state_);
    ASSERT_FALSE(reply) << c.body.dump();
    EXPECT_EQ(reply.error(), bad_request_json(c.message));
  }
  EXPECT_EQ(load_config().ollama_base, "kept");
}

TEST_F(SettingsCommands, FailedSaveIs500AndKeepsTheValueInMemory) {
  block_saving();
  // The expected cause comes from calling save_config directly in the blocked home, so the 500
  // message is whatever the filesystem reports rather than a fixed string.
  const std::string cause = save_config(state_->config_snapshot()).error().message;

  const auto host = set_ollama_host(json{{"host", "http://new:1"}}, *state_);
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error(), internal_error_json(cause));
  // The setter failed, yet the getter already returns the new address: memory is changed before
  // the save is attempted.
  EXPECT_EQ(get_ollama_host(nullptr, *state_), json("http://new:1"));

  const auto done = set_onboarding_done(json{{"done", true}}, *state_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), internal_error_json(cause));
  EXPECT_EQ(is_onboarding_done(nullptr, *state_), json(true));
}

}  // namespace
}  // namespace nimo_bridge::commands
