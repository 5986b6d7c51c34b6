/*
 * Pins the exact messages `decode<T>` gives for command argument records, and the status codes and
 * bodies of the error builders. A record decodes either from an object, matched by key, or from an
 * array, matched by position. The cases cover wrong types, array lengths, optional and null
 * fields, numeric ranges, byte lists, which failure is reported first, `refuse_nul`, and the
 * 400/404/500/501 error helpers.
 */
#include "commands/args.h"

#include <gtest/gtest.h>

#include "commands/records.h"

namespace nimo_bridge::commands {
namespace {

using nlohmann::json;

// The decode message for `text`, or "" when it decodes.
template <class T>
std::string message_of(std::string_view text) {
  // `json::parse` throws on text that is not JSON, so every body here must be valid JSON; `decode`
  // only ever sees parsed values.
  auto decoded = decode<T>(json::parse(text));
  // An empty result means success, so a case whose expected message is "" asserts that decoding
  // passes.
  return decoded ? std::string() : decoded.error();
}

struct Case {
  std::string_view body;
  std::string_view message;
};

TEST(ArgsDecode, OneStringRecordMessages) {
  const Case cases[] = {
      {R"(null)", "invalid type: null, expected struct SetOllamaHost"},
      {R"(true)", "invalid type: boolean `true`, expected struct SetOllamaHost"},
      {R"(-1)", "invalid type: integer `-1`, expected struct SetOllamaHost"},
      {R"(7)", "invalid type: integer `7`, expected struct SetOllamaHost"},
      {R"(1.5)", "invalid type: floating point `1.5`, expected struct SetOllamaHost"},
      {R"("x")", "invalid type: string \"x\", expected struct SetOllamaHost"},
      {R"("a\"b\\c\nd\u0001")",
       R"(invalid type: string "a\"b\\c\nd\u{1}", expected struct SetOllamaHost)"},
      {R"({})", "missing field `host`"},
      {R"({"Host": "h"})", "missing field `host`"},
      {R"({"host": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"host": null})", "invalid type: null, expected a string"},
      {R"({"host": false})", "invalid type: boolean `false`, expected a string"},
      {R"({"host": []})", "invalid type: sequence, expected a string"},
      {R"({"host": {}})", "invalid type: map, expected a string"},
      {R"({"host": 2.0})", "invalid type: floating point `2.0`, expected a string"},
      {R"([])", "invalid length 0, expected struct SetOllamaHost with 1 element"},
      {R"([null])", "invalid type: null, expected a string"},
      {R"(["x", "y"])", "invalid length 2, expected fewer elements in array"},
      {R"([5, "y"])", "invalid type: integer `5`, expected a string"},
      {R"(["x"])", ""},
      {R"({"host": "h", "extra": 1})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of<SetOllamaHost>(c.body), c.message) << c.body;
}

TEST(ArgsDecode, ObjectAndArrayFormsFillTheSameRecord) {
  for (std::string_view body : {R"({"host": "h", "extra": 1})", R"(["h"])"}) {
    auto decoded = decode<SetOllamaHost>(json::parse(body));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->host, "h");
  }
  // Trailing optional elements may be left off. Yet `["u"]` fails with "3 elements", so the length
  // message counts every field, optional ones included.
  auto download = decode<DownloadArgs>(json::parse(R"(["u", "p"])"));
  ASSERT_TRUE(download) << download.error();
  EXPECT_EQ(download->url, "u");
  EXPECT_EQ(download->path, "p");
  EXPECT_FALSE(download->id);

  auto full = decode<DownloadArgs>(json::parse(R"({"url": "u", "path": "p", "id": "i"})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->id, "i");
}

TEST(ArgsDecode, OptionalFieldsAbsentOrNull) {
  // An explicit null and an absent key both leave an optional empty.
  auto args = decode<ShellArgs>(json::parse(R"({"command": "ls", "cwd": null})"));
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(args->command, "ls");
  EXPECT_FALSE(args->cwd);
  EXPECT_FALSE(args->timeout_ms);
  EXPECT_FALSE(args->shell);

  // Positions follow field order: command, cwd, timeout_ms, shell; a null keeps its slot.
  auto array = decode<ShellArgs>(json::parse(R"(["ls", null, 5, "zsh"])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_FALSE(array->cwd);
  EXPECT_EQ(array->timeout_ms, 5u);
  EXPECT_EQ(array->shell, "zsh");

  // Every `OnboardingArgs` field is optional, so `[]` decodes. The boolean field does not accept 1
  // in place of true.
  auto onboarding = decode<OnboardingArgs>(json::parse(R"([])"));
  ASSERT_TRUE(onboarding) << onboarding.error();
  EXPECT_FALSE(onboarding->done);
  EXPECT_EQ(message_of<OnboardingArgs>(R"({"done": 1})"),
            "invalid type: integer `1`, expected a boolean");
}

TEST(ArgsDecode, RecordNamesAndLengthsInMessages) {
  // The message uses the record's own name, which may differ from the C++ type: `FileSearchArgs`
  // reports SearchArgs and `VideoGenerateArgs` reports GenerateArgs.
  EXPECT_EQ(message_of<FileSearchArgs>("null"), "invalid type: null, expected struct SearchArgs");
  EXPECT_EQ(message_of<TranscribeArgs>("[]"),
            "invalid length 0, expected struct TranscribeArgs with 3 elements");
  EXPECT_EQ(message_of<DownloadArgs>(R"(["u"])"),
            "invalid length 1, expected struct DownloadArgs with 3 elements");
  EXPECT_EQ(message_of<DownloadArgs>(R"(["u", "p", "i", "x"])"),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(message_of<VideoGenerateArgs>(R"({})"), "missing field `id`");
  EXPECT_EQ(message_of<VideoGenerateArgs>("7"),
            "invalid type: integer `7`, expected struct GenerateArgs");
  // Every field optional: the array may be empty, but not longer than the record.
  EXPECT_EQ(message_of<RepoMapArgs>("[]"), "");
  // Four elements are one more than `RepoMapArgs` has fields, even though all of them are null.
  EXPECT_EQ(message_of<RepoMapArgs>("[null, null, null, null]"),
            "invalid length 4, expected fewer elements in array");
}

TEST(ArgsDecode, FirstFailureWins) {
  // Keys are visited in their sorted order; missing fields are reported only after every value.
  EXPECT_EQ(message_of<WriteArgs>(R"({"path": 1, "content": 2})"),
            "invalid type: integer `2`, expected a string");
  // "chatId" sorts first, and its type error wins over the fields still missing.
  EXPECT_EQ(message_of<WriteArgs>(R"({"chatId": 3})"),
            "invalid type: integer `3`, expected a string");
  // With both fields absent, `path` is named before `content`, so missing fields are not reported
  // in sorted key order.
  EXPECT_EQ(message_of<WriteArgs>(R"({"chatId": "c"})"), "missing field `path`");
  EXPECT_EQ(message_of<WriteArgs>(R"({"path": "p"})"), "missing field `content`");
  // In the array form a bad element comes before the length check.
  EXPECT_EQ(message_of<SetOllamaHost>(R"([1, 2, 3])"),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(message_of<DownloadArgs>(R"([1])"), "invalid type: integer `1`, expected a string");
}

TEST(ArgsDecode, NumericKinds) {
  // An unsigned 16-bit field takes 0 to 65535 and only integer JSON numbers. The values 8.0 and
  // 1e3 parse as floats and are refused; 1e3 prints as 1000.0. Numeric strings are not converted.
  const Case port_cases[] = {
      {R"({"port": 70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"port": -1})", "invalid value: integer `-1`, expected u16"},
      {R"({"port": 1.5})", "invalid type: floating point `1.5`, expected u16"},
      {R"({"port": 8.0})", "invalid type: floating point `8.0`, expected u16"},
      {R"({"port": 1e3})", "invalid type: floating point `1000.0`, expected u16"},
      {R"({"port": "80"})", "invalid type: string \"80\", expected u16"},
      {R"({"port": null})", "invalid type: null, expected u16"},
      {R"({"port": 65535})", ""},
      {R"({"port": 0})", ""},
  };
  for (const auto& c : port_cases) EXPECT_EQ(message_of<SetPortArgs>(c.body), c.message) << c.body;

  EXPECT_EQ(message_of<WebSearchArgs>(R"({"query": "q", "max_results": -1})"),
            "invalid value: integer `-1`, expected u32");
  // 4294967296 is one past the largest unsigned 32-bit value.
  EXPECT_EQ(message_of<WebSearchArgs>(R"({"query": "q", "max_results": 4294967296})"),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(message_of<ShellArgs>(R"({"command": "c", "timeout_ms": -5})"),
            "invalid value: integer `-5`, expected u64");
  EXPECT_EQ(message_of<RepoMapArgs>(R"({"limit": -5})"),
            "invalid value: integer `-5`, expected usize");
  EXPECT_EQ(message_of<RepoMapArgs>(R"({"limit": true})"),
            "invalid type: boolean `true`, expected usize");
  // 9223372036854775808 is one past the largest signed 64-bit value.
  EXPECT_EQ(
      message_of<VideoGenerateArgs>(R"({"id": "i", "prompt": "p", "seed": 9223372036854775808})"),
      "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(message_of<VideoGenerateArgs>(R"({"id": "i", "prompt": "p", "seconds": "2"})"),
            "invalid type: string \"2\", expected f32");

  auto port = decode<SetPortArgs>(json::parse(R"({"port": 65535})"));
  ASSERT_TRUE(port);
  EXPECT_EQ(port->port, 65535);

  // The largest unsigned 64-bit value must come through without loss.
  auto seed =
      decode<ShellArgs>(json::parse(R"({"command": "c", "timeout_ms": 18446744073709551615})"));
  ASSERT_TRUE(seed) << seed.error();
  EXPECT_EQ(seed->timeout_ms, 18446744073709551615ull);

  auto video =
      decode<VideoGenerateArgs>(json::parse(R"(["i", "p", 2, 24, null, -9223372036854775808])"));
  ASSERT_TRUE(video) << video.error();
  EXPECT_FLOAT_EQ(*video->seconds, 2.0f);
  EXPECT_EQ(video->fps, 24u);
  EXPECT_EQ(video->seed, std::numeric_limits<std::int64_t>::min());

  auto fractional =
      decode<VideoGenerateArgs>(json::parse(R"({"id": "i", "prompt": "p", "seconds": 2.5})"));
  ASSERT_TRUE(fractional) << fractional.error();
  EXPECT_FLOAT_EQ(*fractional->seconds, 2.5f);
}

TEST(ArgsDecode, Bytes) {
  // `bytes` must be an array of integers from 0 to 255; a string is refused even though it could
  // be read as bytes.
  const Case cases[] = {
      {R"({"bytes": "abc"})", "invalid type: string \"abc\", expected a sequence"},
      {R"({"bytes": null})", "invalid type: null, expected a sequence"},
      {R"({"bytes": [1, 256]})", "invalid value: integer `256`, expected u8"},
      {R"({"bytes": [1, -1]})", "invalid value: integer `-1`, expected u8"},
      {R"({"bytes": [1, "2"]})", "invalid type: string \"2\", expected u8"},
      {R"({"bytes": [0.5]})", "invalid type: floating point `0.5`, expected u8"},
      {R"({})", "missing field `bytes`"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of<SaveBinaryArgs>(c.body), c.message) << c.body;

  auto saved =
      decode<SaveBinaryArgs>(json::parse(R"({"bytes": [0, 127, 255], "defaultName": "a.bin"})"));
  ASSERT_TRUE(saved) << saved.error();
  // The parentheses keep the braced list's commas from splitting the macro's arguments.
  EXPECT_EQ(saved->bytes, (std::vector<std::uint8_t>{0, 127, 255}));
  EXPECT_EQ(saved->defaultName, "a.bin");
}

TEST(ArgsDecode, DecodeOr400KeepsTheMessage) {
  // A default `json()` is null, which yields the same message as the first case above.
  auto failed = decode_or_400<SetOllamaHost>(json());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 400);
  // The body is an object whose single `error` field holds the decode message.
  EXPECT_EQ(failed.error().body().dump(),
            R"({"error":"invalid type: null, expected struct SetOllamaHost"})");
}

TEST(ArgsDecode, RefuseNul) {
  // A C string literal stops at its first NUL, so the NUL cases build strings with explicit
  // lengths. An empty optional passes because there is no text to check.
  EXPECT_TRUE(refuse_nul("path", "a/b"));
  EXPECT_TRUE(refuse_nul("path", std::string("a/b")));
  EXPECT_TRUE(refuse_nul("cwd", std::optional<std::string>()));
  EXPECT_FALSE(refuse_nul("cwd", std::optional<std::string>(std::string("\0", 1))));
  auto refused = refuse_nul("path", std::string_view("a\0b", 3));
  ASSERT_FALSE(refused);
  // The refusal is a 400 whose message names the offending field.
  EXPECT_EQ(refused.error(), bad_request_json("path must not contain NUL characters"));
}

TEST(CommandError, Builders) {
  EXPECT_EQ(internal_error_json("boom").status, 500);
  EXPECT_EQ(not_found_json("gone").status, 404);
  auto missing = not_implemented_json("System_Info");
  EXPECT_EQ(missing.status, 501);
  // The 501 body quotes the command name exactly as given.
  EXPECT_EQ(missing.body(), json({{"error", "command 'System_Info' not implemented on bridge"}}));
}

}  // namespace
}  // namespace nimo_bridge::commands
