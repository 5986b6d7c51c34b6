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

TEST(ConfigParse, EachRefusalSaysWhereTheBadPartStands) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns count the bytes of the line before the point: a scalar is placed at its last byte,
  // an array or object just before it opens, a repeated key at its closing quote.
  const Case cases[] = {
      {R"({"comfy_port": 70000})",
       "invalid value: integer `70000`, expected u16 at line 1 column 20"},
      {R"({"comfy\u005fport": 70000})",
       "invalid value: integer `70000`, expected u16 at line 1 column 25"},
      {R"({"comfy_port": -1})", "invalid value: integer `-1`, expected u16 at line 1 column 17"},
      {R"({"comfy_port": "8188"})",
       "invalid type: string \"8188\", expected u16 at line 1 column 21"},
      {R"({"comfy_port": 1.5})",
       "invalid type: floating point `1.5`, expected u16 at line 1 column 18"},
      {R"({"comfy_port": [1]})", "invalid type: sequence, expected u16 at line 1 column 15"},
      {R"({"onboarding_done": null})",
       "invalid type: null, expected a boolean at line 1 column 24"},
      {"{\n  \"comfy_host\": \"h\",\n  \"ollama_base\": 5\n}\n",
       "invalid type: integer `5`, expected a string at line 3 column 18"},
      {R"({"comfy_host": "a", "comfy_host": "b"})",
       "duplicate field `comfy_host` at line 1 column 32"},
      {R"({"extra": 1, "extra": 2})", "duplicate field `extra` at line 1 column 20"},
      // The first bad member in the text is the one named; an unknown key may hold anything.
      {R"({"extra": 70000, "onboarding_done": 1, "comfy_port": 70000})",
       "invalid type: integer `1`, expected a boolean at line 1 column 37"},
      {R"(["http://o", 5])", "invalid type: integer `5`, expected a string at line 1 column 14"},
      {R"([null, null, null, null, null, false, 1])",
       "invalid length 7, expected fewer elements in array at line 1 column 39"},
      {"\"text\"\n",
       "invalid type: string \"text\", expected struct BridgeConfig at line 1 column 6"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_config(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message, c.message) << c.text;
  }
}

TEST(ConfigParse, AByteOrderMarkIsNotJson) {
  for (const char* text :
       {"\xEF\xBB\xBF{\"onboarding_done\": true}", "\xEF\xBB\xBF", "\xEF\xBB\xBF  {}"}) {
    auto parsed = parse_config(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message,
              "parse error at line 1, column 1: syntax error while parsing value - a byte order "
              "mark is not JSON");
  }
  // Elsewhere in a string it is a character like any other.
  EXPECT_EQ(parse_config("{\"comfy_host\": \"\xEF\xBB\xBFh\"}").value().comfy_host,
            "\xEF\xBB\xBFh");
}

TEST(ConfigFile, LayoutAndRoundTrip) {
  BridgeConfig config{.ollama_base = "http://x", .comfy_port = 8188, .onboarding_done = true};
  EXPECT_EQ(
      render_config(config),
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
  const std::string marked = "\xEF\xBB\xBF{\"comfy_host\": \"box\"}";
  ASSERT_TRUE(support::fs::write_file_atomic(config_path(), marked));
  EXPECT_EQ(load_config(), BridgeConfig{});
  EXPECT_EQ(support::fs::read_file(config_path()).value(), marked);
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
