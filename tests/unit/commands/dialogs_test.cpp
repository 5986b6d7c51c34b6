/*
 * Tests the folder, file and save dialog commands against a fake desktop shell. Each test installs
 * a FakeChooser, runs a command to completion with no app state, then checks both the JSON reply
 * and the panel descriptions the chooser recorded. Picker replies carry the chosen path or null.
 * Save commands propose a file name and one filter derived from their arguments, and write the
 * chosen file only when a path comes back. Argument errors are checked without any panel, and a
 * missing shell gives 500.
 */
#include "commands/dialogs.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "fake_cloud.h"
#include "support/files.h"
#include "test_env.h"

namespace nimo_bridge::commands {
namespace {

using test_support::slurp;

using nlohmann::json;
using platform::dialogs::DialogAnswer;
using platform::dialogs::DialogDescription;
using platform::dialogs::DialogDone;
using platform::dialogs::DialogKind;
using platform::dialogs::FileFilter;

// One recorded panel request: the kind the command asked for and its description, moved in from
// the chooser call.
struct Shown {
  DialogKind kind;
  DialogDescription description;
};

// Stands in for the desktop shell: records each panel and answers it from a thread of its own,
// as the GTK main thread would.
class FakeChooser {
 public:
  explicit FakeChooser(DialogAnswer answer) : answer_(std::move(answer)) {
    // The installed callback only records the request and starts a thread, so the command's wait
    // for `done` is resolved from a thread other than the one that asked.
    set_dialog_chooser([this](DialogKind kind, DialogDescription description, DialogDone done) {
      {
        std::lock_guard lock(mutex_);
        shown_.push_back({kind, std::move(description)});
      }
      // The answer is copied into each thread, so one fake can answer several panels with the same
      // value.
      answering_.emplace_back([answer = answer_, done = std::move(done)] { done(answer); });
    });
  }
  // The chooser is uninstalled before the joins, so no new answering thread can be added while the
  // list is walked.
  ~FakeChooser() {
    set_dialog_chooser({});
    for (auto& thread : answering_) thread.join();
  }

  // Returns a copy taken under the lock, because answering threads may still be running.
  std::vector<Shown> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  DialogAnswer answer_;
  std::mutex mutex_;
  std::vector<Shown> shown_;
  std::vector<std::thread> answering_;
};

using Command = boost::asio::awaitable<CommandResult> (*)(json, std::shared_ptr<AppState>);

CommandResult run(Command command, json args) {
  // The commands under test get a null AppState, so they must not need app state to show a panel.
  return test_support::run_awaitable(command(std::move(args), nullptr));
}

// Filters match only with equal sizes and, at each index, the same label and the same extension
// list in the same order.
bool same_filters(const std::vector<FileFilter>& a, const std::vector<FileFilter>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].label != b[i].label || a[i].extensions != b[i].extensions) return false;
  return true;
}

class DialogCommands : public ::testing::Test {
 protected:
  TempHome home;
  // A path inside the temporary home; the save tests and the argument tests check it.
  std::filesystem::path chosen = home.path() / "chosen.out";
};

TEST_F(DialogCommands, PickersReplyWithThePathOrNull) {
  {
    // The chosen path holds a byte that is not valid UTF-8.
    FakeChooser chooser(std::filesystem::path("/srv/projects/\xFFx"));
    auto reply = run(pick_folder, json::parse(R"({"ignored": true})"));
    ASSERT_TRUE(reply.has_value());
    // The reply carries that byte as the replacement character (EF BF BD), and the command's
    // unknown arguments are ignored.
    EXPECT_EQ(*reply, json({{"path", "/srv/projects/\xEF\xBF\xBDx"}}));
    auto shown = chooser.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, DialogKind::pick_folder);
    EXPECT_TRUE(shown[0].description.filters.empty());
    EXPECT_FALSE(shown[0].description.file_name.has_value());
  }
  // A cancelled panel (no answer) gives a null reply, not an error, for both pickers.
  for (Command command : {pick_folder, pick_file}) {
    FakeChooser chooser(std::nullopt);
    auto reply = run(command, nullptr);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->is_null());
  }
}

TEST_F(DialogCommands, PickFileTakesTheValidFilterEntries) {
  // Only an object with a `filters` array yields filters. Entries without a string name or without
  // an extensions array are dropped, non-string extensions are dropped, and an entry left with no
  // extensions still counts.
  const std::pair<const char*, std::vector<FileFilter>> cases[] = {
      {"null", {}},
      {R"([{"name": "A", "extensions": ["a"]}])", {}},
      {R"({"other": 1})", {}},
      {R"({"filters": {"name": "A", "extensions": ["a"]}})", {}},
      {R"({"filters": [
          {"extensions": ["png"]},
          {"name": "Images", "extensions": ["png", 3, null, "jpg"], "extra": 1},
          {"name": "Text", "extensions": "txt"},
          {"name": 5, "extensions": ["x"]},
          "loose",
          {"name": "Nothing", "extensions": [1, 2]}
        ]})",
       {{"Images", {"png", "jpg"}}, {"Nothing", {}}}},
  };
  for (const auto& [args, filters] : cases) {
    FakeChooser chooser(std::nullopt);
    ASSERT_TRUE(run(pick_file, json::parse(args)).has_value()) << args;
    auto shown = chooser.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, DialogKind::pick_file);
    EXPECT_TRUE(same_filters(shown[0].description.filters, filters)) << args;
  }
}

// The label is the extension in upper case plus " file". Full Unicode case mapping applies:
// "straße" gives "STRASSE" and the ligature "ﬁt" gives "FIT".
TEST_F(DialogCommands, SavePanelsProposeNameAndOneLabelledFilter) {
  const struct {
    Command command;
    const char* args;
    const char* name;
    const char* label;
    // For binary saves without an explicit extension, it is the text after the last dot of the
    // name: "archive.tar.gz" gives "gz", "README" falls back to "bin", and "trailing." gives an
    // empty extension with the label " file".
    const char* extension;
  } cases[] = {
      {save_text_file_dialog, R"({"content": "x"})", "export.txt", "TXT file", "txt"},
      {save_text_file_dialog, R"({"content": "x", "extension": "md"})", "export.txt", "MD file",
       "md"},
      {save_text_file_dialog, R"({"content": "x", "extension": "straße", "defaultName": "a"})", "a",
       "STRASSE file", "straße"},
      {save_text_file_dialog, R"({"content": "x", "ext_label": "Notes", "extension": null})",
       "export.txt", "Notes", "txt"},
      {save_text_file_dialog, R"(["x", "n.csv", "csv"])", "n.csv", "CSV file", "csv"},
      {save_binary_file_dialog, R"({"bytes": []})", "download.bin", "BIN file", "bin"},
      {save_binary_file_dialog, R"({"bytes": [], "defaultName": "archive.tar.gz"})",
       "archive.tar.gz", "GZ file", "gz"},
      {save_binary_file_dialog, R"({"bytes": [], "defaultName": "model.safetensors"})",
       "model.safetensors", "SAFETENSORS file", "safetensors"},
      {save_binary_file_dialog, R"({"bytes": [], "defaultName": "README"})", "README", "BIN file",
       "bin"},
      {save_binary_file_dialog, R"({"bytes": [], "defaultName": "trailing."})", "trailing.",
       " file", ""},
      {save_binary_file_dialog, R"({"bytes": [], "defaultName": "a.b", "extension": "ﬁt"})", "a.b",
       "FIT file", "ﬁt"},
  };
  for (const auto& c : cases) {
    FakeChooser chooser(std::nullopt);
    auto reply = run(c.command, json::parse(c.args));
    ASSERT_TRUE(reply.has_value()) << c.args;
    EXPECT_TRUE(reply->is_null());
    auto shown = chooser.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, DialogKind::save_file);
    EXPECT_EQ(shown[0].description.file_name, c.name) << c.args;
    EXPECT_TRUE(same_filters(shown[0].description.filters, {{c.label, {c.extension}}}))
        << c.args << " -> " << shown[0].description.filters.at(0).label;
  }
}

TEST_F(DialogCommands, SavesWriteTheChosenFileWhole) {
  {
    // The longer existing content must be truncated, not overwritten in place.
    std::ofstream(chosen) << "an older and much longer content";
    FakeChooser chooser(chosen);
    auto reply = run(save_text_file_dialog, json::parse(R"({"content": "héllo\n"})"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, json({{"path", chosen.string()}}));
    EXPECT_EQ(slurp(chosen), "héllo\n");
  }
  {
    FakeChooser chooser(chosen);
    auto reply = run(save_binary_file_dialog, json::parse(R"({"bytes": [0, 255, 10, 13]})"));
    ASSERT_TRUE(reply.has_value());
    // JSON numbers 0 to 255 become raw bytes, including NUL and carriage return.
    EXPECT_EQ(slurp(chosen), std::string("\x00\xFF\n\r", 4));
  }
  {
    FakeChooser chooser(std::nullopt);
    ASSERT_TRUE(
        run(save_text_file_dialog, json::parse(R"({"content": "not written"})")).has_value());
    // A cancelled save leaves the file from the previous block untouched.
    EXPECT_EQ(slurp(chosen), std::string("\x00\xFF\n\r", 4));
  }
}

TEST_F(DialogCommands, WriteFailureIs500WithTheSystemText) {
  // The parent folder does not exist, so opening the file fails after the panel has answered.
  FakeChooser chooser(home.path() / "gone" / "x.txt");
  auto reply = run(save_text_file_dialog, json::parse(R"({"content": "x"})"));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), internal_error_json("No such file or directory (os error 2)"));
}

// Every case is rejected with 400 before any panel is shown, and nothing is written to the chosen
// path.
TEST_F(DialogCommands, ArgumentErrorsComeBeforeAnyPanel) {
  const std::pair<Command, const char*> cases[] = {
      {save_text_file_dialog, "{}"},
      {save_text_file_dialog, R"({"content": 3})"},
      {save_text_file_dialog, "null"},
      {save_binary_file_dialog, R"({"bytes": [1, 256]})"},
      {save_binary_file_dialog, R"({"bytes": [-1]})"},
      {save_binary_file_dialog, R"({"defaultName": "a"})"},
  };
  for (const auto& [command, args] : cases) {
    FakeChooser chooser(chosen);
    auto reply = run(command, json::parse(args));
    ASSERT_FALSE(reply.has_value()) << args;
    EXPECT_EQ(reply.error().status, 400) << args;
    EXPECT_TRUE(chooser.shown().empty());
  }
  // These run with no chooser installed and still get 400, so the arguments are checked before the
  // shell is needed.
  auto missing = run(save_text_file_dialog, json::object());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), bad_request_json("missing field `content`"));
  auto too_big = run(save_binary_file_dialog, json::parse(R"({"bytes": [256]})"));
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error(), bad_request_json("invalid value: integer `256`, expected u8"));
  EXPECT_FALSE(std::filesystem::exists(chosen));
}

TEST_F(DialogCommands, WithoutTheDesktopShellTheyAnswer500) {
  for (Command command : {pick_folder, pick_file}) {
    auto reply = run(command, nullptr);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), internal_error_json(std::string(no_desktop_shell_message)));
  }
  auto text = run(save_text_file_dialog, json::parse(R"({"content": "x"})"));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().status, 500);
  auto binary = run(save_binary_file_dialog, json::parse(R"({"bytes": [1]})"));
  ASSERT_FALSE(binary.has_value());
  EXPECT_EQ(binary.error().status, 500);
  // Even without a shell, malformed bytes give 400 rather than 500.
  auto bad = run(save_binary_file_dialog, json::parse(R"({"bytes": "x"})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().status, 400);
}

}  // namespace
}  // namespace nimo_bridge::commands
