#include "commands/voice.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/fake_bin.h"
#include "test_env.h"

namespace nimo_bridge::commands {
namespace {

using nlohmann::json;
using test_support::FakeBin;
namespace stdfs = std::filesystem;

TEST(VoiceBase64, DecodesCanonicalText) {
  EXPECT_EQ(decode_audio_base64(""), std::string());
  EXPECT_EQ(decode_audio_base64("TWFu"), std::string("Man"));
  EXPECT_EQ(decode_audio_base64("TWE="), std::string("Ma"));
  EXPECT_EQ(decode_audio_base64("TQ=="), std::string("M"));
  EXPECT_EQ(decode_audio_base64("UklGRiQAAABXQVZF"), std::string("RIFF$\0\0\0WAVE", 12));
}

TEST(VoiceBase64, ReasonTexts) {
  struct Case {
    std::string text;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"TWE", "Invalid padding"},
      {"TQ", "Invalid padding"},
      {"TQ=", "Invalid padding"},
      {"TWFuT", "Invalid input length: 5"},
      {"T", "Invalid input length: 1"},
      {"TWFu\n", "Invalid symbol 10, offset 4."},
      {"TW*u", "Invalid symbol 42, offset 2."},
      {"TW=uTWFu", "Invalid symbol 61, offset 2."},
      {"T===", "Invalid symbol 61, offset 1."},
      {"TQ=a", "Invalid symbol 61, offset 2."},
      {"TR==", "Invalid last symbol 82, offset 1."},
      {"TWF=", "Invalid last symbol 70, offset 2."},
      {"TWFu TWFu", "Invalid symbol 32, offset 4."},
  };
  for (const Case& c : cases) {
    auto decoded = decode_audio_base64(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error(), c.reason) << c.text;
  }
}

class Transcribe : public ::testing::Test {
 protected:
  TempHome home;
  FakeBin bin;
  AppState state{{}, "bridge-test"};

  stdfs::path scratch() const { return home.path() / ".cache" / "tavra" / "transcribe"; }
  std::vector<stdfs::path> wav_files() const {
    std::vector<stdfs::path> out;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(scratch(), ec))
      if (entry.path().extension() == ".wav") out.push_back(entry.path());
    return out;
  }
  /// A transcriber that records its arguments and a copy of the audio it was given.
  void fake_whisper(const std::string& name, const std::string& rest) {
    bin.add(name, bin.record_args("whisper.args") +
                      "read -r audio < \"$2\"; printf '%s\\n' \"$audio\" > '" +
                      (bin.dir() / "seen.wav").string() + "'\n" + rest);
  }
};

TEST_F(Transcribe, StatusFindsEitherName) {
  auto none = whisper_status(json::object(), state);
  EXPECT_EQ(*none, (json{{"available", false},
                         {"binary", nullptr},
                         {"hint",
                          "install whisper.cpp (brew install whisper-cpp / choco install whisper "
                          "or build from source) "
                          "and ensure `whisper-cli` is on PATH"}}));
  const stdfs::path plain = bin.add("whisper", "exit 0\n");
  EXPECT_EQ(*whisper_status(json::object(), state),
            (json{{"available", true}, {"binary", plain.string()}}));
  const stdfs::path cli = bin.add("whisper-cli", "exit 0\n");
  EXPECT_EQ(*whisper_status(json::object(), state),
            (json{{"available", true}, {"binary", cli.string()}}));
}

TEST_F(Transcribe, MissingTranscriberComesBeforeTheAudio) {
  auto reply = transcribe(json{{"audioBase64", "not base64!"}}, state);
  EXPECT_EQ(
      reply.error(),
      bad_request_json("whisper-cli not installed — frontend should fall back to Web Speech API"));
  EXPECT_EQ(transcribe(json::object(), state).error(),
            bad_request_json("missing field `audioBase64`"));
}

TEST_F(Transcribe, BadBase64) {
  fake_whisper("whisper-cli", "exit 0\n");
  EXPECT_EQ(transcribe(json{{"audioBase64", "TWE"}}, state).error(),
            bad_request_json("invalid base64: Invalid padding"));
  EXPECT_TRUE(bin.lines("whisper.args").empty());
}

TEST_F(Transcribe, PlainArgumentsAndTrimmedText) {
  fake_whisper("whisper-cli", "printf '\\n\\n  hello world \\n\\n'\n");
  auto reply = transcribe(json{{"audioBase64", "UklGRg=="}}, state);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, (json{{"text", "hello world"}}));
  const auto args = bin.lines("whisper.args");
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[0], "-f");
  EXPECT_EQ(stdfs::path(args[1]).parent_path(), scratch());
  EXPECT_EQ(stdfs::path(args[1]).stem().string().size(), 32u);
  EXPECT_EQ(stdfs::path(args[1]).stem().string().find_first_not_of("0123456789abcdef"),
            std::string::npos);
  EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.end()),
            (std::vector<std::string>{"--no-prints", "--print-colors", "false", "-otxt"}));
  EXPECT_EQ(bin.lines("seen.wav"), std::vector<std::string>{"RIFF"});
  EXPECT_TRUE(wav_files().empty());
}

TEST_F(Transcribe, TrimsWhiteSpaceOfEveryScript) {
  // U+3000 and U+00A0 around the text, a U+2028 line separator after it; the inner U+00A0 stays.
  fake_whisper("whisper-cli",
               "printf '\\343\\200\\200hello\\302\\240world\\302\\240\\342\\200\\250\\n'\n");
  auto reply = transcribe(json{{"audioBase64", "UklGRg=="}}, state);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, (json{{"text", "hello\u00a0world"}}));
}

TEST_F(Transcribe, LanguageAndModelWithTheOtherName) {
  fake_whisper("whisper", "echo text\n");
  auto reply = transcribe(json::array({"UklGRg==", "de", "/models/base.bin"}), state);
  ASSERT_TRUE(reply) << reply.error().message;
  const auto args = bin.lines("whisper.args");
  ASSERT_EQ(args.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.end()),
            (std::vector<std::string>{"-l", "de", "-m", "/models/base.bin", "--no-prints",
                                      "--print-colors", "false", "-otxt"}));
}

TEST_F(Transcribe, FailureCarriesWholeStandardErrorAndCleansUp) {
  fake_whisper("whisper-cli", "printf ' bad model \\n' >&2\nexit 3\n");
  EXPECT_EQ(transcribe(json{{"audioBase64", "UklGRg=="}}, state).error(),
            internal_error_json("whisper failed:  bad model \n"));
  EXPECT_TRUE(wav_files().empty());
}

TEST_F(Transcribe, SpawnFailureCleansUp) {
  // Found on PATH but not runnable: an executable file with no valid interpreter line.
  const stdfs::path broken = bin.dir() / "whisper-cli";
  {
    std::ofstream out(broken);
    out << "#!/nonexistent/interpreter\n";
  }
  stdfs::permissions(broken, stdfs::perms::owner_all);
  auto reply = transcribe(json{{"audioBase64", "UklGRg=="}}, state);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().status, 500);
  EXPECT_TRUE(reply.error().message.starts_with("spawn whisper: ")) << reply.error().message;
  EXPECT_TRUE(wav_files().empty());
}

TEST_F(Transcribe, NulInModelRefused) {
  fake_whisper("whisper-cli", "exit 0\n");
  auto reply =
      transcribe(json{{"audioBase64", "UklGRg=="}, {"model", std::string("a\0b", 3)}}, state);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().status, 400);
}

}  // namespace
}  // namespace nimo_bridge::commands
