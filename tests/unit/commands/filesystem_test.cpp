/*
 * Exercises the file commands (read, write, list, search, info), path resolution and directory
 * entries against a temporary root that holds a fake home, which HOME points at, and a scratch
 * folder. Relative paths are expected to resolve under the home's agent-workspace/<chat> folder
 * unless a working directory is given. Replies and errors are compared with the exact JSON the
 * code builds, error helpers included. Several tests rely on Linux: FIFOs, Unix sockets, /proc,
 * sparse files and dropping capabilities on a single thread so that a folder without permissions
 * is really closed.
 */
#include "commands/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "support/files.h"
#include "support/log.h"
#include "support/temp_dir.h"
#include "test_env.h"

namespace nimo_bridge::commands {
namespace {

using test_support::put;
using test_support::slurp;

namespace stdfs = std::filesystem;
using nlohmann::json;

// A temporary home folder (HOME points at it) with a scratch folder beside the workspace.
class FilesystemCommands : public ::testing::Test {
 protected:
  // The folders exist before HOME is changed; the ScopedEnv lives in an optional so it can be made
  // here, once home_ holds its final text.
  void SetUp() override {
    home_ = (root_ / "home").string();
    stdfs::create_directories(home_);
    home_env_.emplace("HOME", home_.c_str());
    scratch_ = (root_ / "scratch").string();
    stdfs::create_directories(scratch_);
  }

  // Builds the folder a relative path is expected to resolve to; the chat text is used unchanged,
  // so callers pass the already sanitised name (new_chat rather than new chat).
  std::string workspace(std::string_view chat = "default") const {
    return home_ + "/agent-workspace/" + std::string(chat);
  }

  // The reply of a command that must succeed.
  static json ok(const CommandResult& result) {
    // On failure the error message is printed, and an empty json comes back so the checks that
    // follow fail instead of dereferencing an error.
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    return result ? *result : json();
  }

  // fs_search's reply text, the bytes the route sends, read back as a value.
  static CommandResult search(const json& args) {
    // fs_search_text returns the reply as text; parsing it back lets the tests compare values
    // while still going through the bytes that are sent. Errors pass through unchanged.
    auto text = fs_search_text(args);
    if (!text) return std::unexpected(std::move(text).error());
    return json::parse(*text);
  }

  static std::vector<std::string> names(const json& reply) {
    std::vector<std::string> out;
    // Names keep the reply's order, so comparing them with a vector also checks the order.
    for (const auto& entry : reply["entries"]) out.push_back(entry["name"]);
    return out;
  }

  // Declared first, so it is built before the other members and removed after them; home_env_,
  // declared last, restores HOME first.
  test_support::TempDir root_{"fs-commands"};
  std::string home_;
  std::string scratch_;
  std::optional<ScopedEnv> home_env_;
};

TEST_F(FilesystemCommands, ResolveUserPath) {
  using Opt = std::optional<std::string>;
  struct Case {
    std::string path;
    Opt chat;
    Opt working;
    std::string expected;  // "~" stands for the home folder
  };
  // 100 bytes, expected to be cut down to 64.
  const std::string long_id(100, 'k');
  std::string accented;
  // 70 characters; each is replaced by one '_' (as α in team/α b gives one), and 70 underscores
  // cut to 64 give the expected name.
  for (int i = 0; i < 70; ++i) accented += "é";
  // An empty chat means default and dots are kept, even "..". A working directory wins over the
  // chat, with its trailing slash not doubled, and an empty one falls back to the workspace.
  // Absolute paths stay as given, but a leading "/" before a drive letter and slash is dropped and
  // the rest counts as relative, starting from the last such drive. "/a:b" has no slash after the
  // colon, so it stays absolute.
  const Case cases[] = {
      {"notes.txt", {}, {}, "~/agent-workspace/default/notes.txt"},
      {"x", "team/α b", {}, "~/agent-workspace/team___b/x"},
      {"x", long_id, {}, "~/agent-workspace/" + std::string(64, 'k') + "/x"},
      {"x", accented, {}, "~/agent-workspace/" + std::string(64, '_') + "/x"},
      {"x", "", {}, "~/agent-workspace/default/x"},
      {"x", "a.B-9_z", {}, "~/agent-workspace/a.B-9_z/x"},
      {"x", "projects/x", "projects/x", "~/agent-workspace/projects_x/x"},
      {"a/b.txt", "c", "/tmp/w", "/tmp/w/a/b.txt"},
      {"a", {}, "/tmp/w/", "/tmp/w/a"},
      {"", {}, "/tmp/w", "/tmp/w/"},
      {"", {}, {}, "~/agent-workspace/default/"},
      {"a", {}, "", "~/agent-workspace/default/a"},
      {"/etc/hosts", "c", "/tmp/w", "/etc/hosts"},
      {"/C:/Users/me/a.txt", {}, {}, "~/agent-workspace/default/C:/Users/me/a.txt"},
      {"/C:/x", {}, "/tmp/w", "/tmp/w/C:/x"},
      {"C:\\tmp", {}, {}, "~/agent-workspace/default/C:\\tmp"},
      {"/a/b:/c/D:\\e", {}, {}, "~/agent-workspace/default/D:\\e"},
      {"/a:b", {}, {}, "/a:b"},
      {"../x.txt", {}, {}, "~/agent-workspace/default/../x.txt"},
      {"x", "..", {}, "~/agent-workspace/../x"},
  };
  for (const auto& c : cases) {
    // A leading ~ is replaced by the fixture's home; every path is compared as raw text, without
    // normalising "..".
    std::string expected = c.expected.starts_with('~') ? home_ + c.expected.substr(1) : c.expected;
    EXPECT_EQ(resolve_user_path(c.path, c.chat, c.working).native(), expected)
        << c.path << " chat=" << c.chat.value_or("-") << " wd=" << c.working.value_or("-");
  }
}

TEST_F(FilesystemCommands, ResolveUnderHomeWithTrailingSlash) {
  ::setenv("HOME", (home_ + "/").c_str(), 1);  // a trailing "/" adds no second one
  EXPECT_EQ(resolve_user_path("n", {}, {}).native(), home_ + "/agent-workspace/default/n");
}

// Covers UTF-8 text, empty and binary files, and the three error kinds (internal, not found, bad
// request).
TEST_F(FilesystemCommands, ReadTextBinaryEmptyAndFailures) {
  put(workspace() + "/notes.txt", "héllo\n");
  put(workspace() + "/empty.txt", "");
  // Nine bytes, the last one a NUL; the explicit length keeps the string from stopping at it.
  put(workspace() + "/image.png", std::string("\x89PNG\r\n\x1a\n\0", 9));
  // workspace("default/..") is the agent-workspace folder itself, so ../x.txt from the default
  // chat reaches it: relative paths may climb out of the chat folder.
  put(workspace("default/..") + "/x.txt", "outside");

  EXPECT_EQ(
      ok(fs_read(json{{"path", "notes.txt"}})),
      (json{{"content", "héllo\n"}, {"encoding", "utf8"}, {"path", workspace() + "/notes.txt"}}));
  EXPECT_EQ(ok(fs_read(json{{"path", "empty.txt"}}))["content"], "");
  EXPECT_EQ(ok(fs_read(json{{"path", "empty.txt"}}))["encoding"], "utf8");
  // Arguments may also come as an array with the path first.
  json png = ok(fs_read(json::array({"image.png"})));
  EXPECT_EQ(png["encoding"], "base64");
  // The binary file comes back base64-encoded; the expected text encodes all nine bytes, the
  // trailing NUL included.
  EXPECT_EQ(png["content"], "iVBORw0KGgoA");
  EXPECT_EQ(ok(fs_read(json{{"path", "../x.txt"}}))["content"], "outside");

  auto folder = fs_read(json{{"path", scratch_}});
  ASSERT_FALSE(folder);
  // Reading a folder is an internal error whose text is the OS message followed by its error
  // number.
  EXPECT_EQ(folder.error(), internal_error_json("Is a directory (os error 21)"));

  auto missing = fs_read(json{{"path", "nope.txt"}, {"chatId", "c1"}});
  ASSERT_FALSE(missing);
  // The not-found message names the fully resolved path, here under chat c1.
  EXPECT_EQ(missing.error(), not_found_json("file not found: " + workspace("c1") + "/nope.txt"));

  // A null argument cannot be decoded into the expected argument struct and is a bad request.
  auto undecodable = fs_read(json());
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error(),
            bad_request_json("invalid type: null, expected struct ResolveArgs"));
}

TEST_F(FilesystemCommands, ReadRefusesWhatIsNotARegularFile) {
  // A FIFO without a writer, whose open would wait for one, and a listening socket.
  const std::string fifo = scratch_ + "/fifo";
  // A FIFO with no writer: opening it for reading would wait forever, so the refusal has to come
  // before any open that blocks.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string socket_path = scratch_ + "/socket";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
  // address starts zeroed and copy leaves the last byte untouched, so sun_path always ends in a
  // NUL.
  socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // A link to a device, to check that the type is taken from what the link names.
  stdfs::create_symlink("/dev/zero", scratch_ + "/zero-link");

  struct Case {
    std::string path;
    std::string kind;
  };
  const Case cases[] = {
      {"/dev/zero", "character device"},
      {"/dev/urandom", "character device"},
      {"/dev/null", "character device"},
      {scratch_ + "/zero-link", "character device"},  // links are followed to what they name
      {fifo, "FIFO"},
      {socket_path, "socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Run aside, so that a read that blocks or never ends fails the test instead of hanging it.
    auto reply = std::async(std::launch::async, [&] { return fs_read(json{{"path", c.path}}); });
    // A refusal should come back at once; ten seconds only guard against a read that blocks.
    if (reply.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "fs_read did not answer";
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));  // frees a waiting open
      std::abort();  // a read of a device without end cannot be stopped
    }
    // Each refusal is a bad request naming the path as given and the kind of file found.
    auto result = reply.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              bad_request_json("not a regular file: " + c.path + " (" + c.kind + ")"));
  }
  ::close(listener);

  // Files of /proc report a size of 0 and are read to their end.
  json status = ok(fs_read(json{{"path", "/proc/self/status"}}));
  EXPECT_EQ(status["encoding"], "utf8");
  // Pid: follows a newline, so it is not on the first line; finding it shows the read went past
  // the reported size of 0.
  EXPECT_NE(status["content"].get<std::string>().find("\nPid:"), std::string::npos);
}

TEST_F(FilesystemCommands, ReadRefusesFilesLargerThan256MiB) {
  // Sparse: its size is past the limit without using the disk, and nothing of it is read.
  const std::string big = scratch_ + "/big.bin";
  const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // (256 << 20) + 1 is 268435457 bytes, one past the 268435456-byte limit the message names.
  ASSERT_EQ(::ftruncate(fd, (off_t(256) << 20) + 1), 0);
  ::close(fd);
  // The refusal rests on the size alone; none of the sparse data is read.
  EXPECT_EQ(fs_read(json{{"path", big}}).error(),
            bad_request_json("file larger than 268435456 bytes: " + big));
}

TEST_F(FilesystemCommands, NulInPathTextIsRefused) {
  put(scratch_ + "/a", "secret");
  // Text before the NUL names the existing file a, so a call that stopped at the NUL would reach
  // it.
  const std::string with_nul = scratch_ + "/a" + std::string(1, '\0') + "b";
  EXPECT_EQ(fs_read(json{{"path", with_nul}}).error(),
            bad_request_json("path must not contain NUL characters"));
  // Writing with that path is refused as well, and the file named by the text before the NUL keeps
  // its content.
  EXPECT_EQ(fs_write(json{{"path", with_nul}, {"content", "x"}}).error().status, 400);
  EXPECT_EQ(slurp(scratch_ + "/a"), "secret");
  // workingDirectory and pattern are checked too, each named in its own message.
  EXPECT_EQ(
      fs_info(json{{"path", "a"}, {"workingDirectory", scratch_ + std::string(1, '\0')}}).error(),
      bad_request_json("workingDirectory must not contain NUL characters"));
  EXPECT_EQ(fs_list(json{{"path", scratch_}, {"pattern", std::string("*\0", 2)}}).error(),
            bad_request_json("pattern must not contain NUL characters"));
  // Content is not a path: a NUL in it is written like any other byte.
  ASSERT_TRUE(fs_write(json{{"path", scratch_ + "/b"}, {"content", std::string("x\0y", 3)}}));
  EXPECT_EQ(slurp(scratch_ + "/b"), std::string("x\0y", 3));
}

TEST_F(FilesystemCommands, WriteCreatesFoldersAndReplacesContent) {
  // Logging starts at info; the log line is checked only if the filesystem target is enabled at
  // that level, because the filter may leave it out.
  support::log::init({.filter = *support::log::Filter::parse("info")});
  const bool logging =
      support::log::enabled(support::log::Level::info, "nimo_bridge::commands::filesystem");

  ::testing::internal::CaptureStdout();
  // The chat name "new chat" becomes new_chat, and the missing folders a/b are created.
  json reply = ok(fs_write(json{{"path", "a/b/c.txt"}, {"content", "é"}, {"chatId", "new chat"}}));
  const std::string log = ::testing::internal::GetCapturedStdout();
  const std::string written = workspace("new_chat") + "/a/b/c.txt";
  EXPECT_EQ(reply, (json{{"ok", true}, {"path", written}}));
  EXPECT_EQ(slurp(written), "é");
  if (logging) {
    // é is two bytes in UTF-8, the count the log line reports.
    EXPECT_THAT(log, ::testing::HasSubstr("nimo_bridge::commands::filesystem: fs_write " + written +
                                          " (2 bytes)"));
  }

  // Array form: path, content, then chat; the same file is written again and holds only the new
  // content.
  ASSERT_TRUE(fs_write(json::array({"a/b/c.txt", "new", "new chat"})));
  EXPECT_EQ(slurp(written), "new");

  struct stat st {};
  ASSERT_EQ(::stat(written.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put straight back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // A new file gets 0666 less the umask; with a umask of 022 that is 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(FilesystemCommands, WriteFailures) {
  put(scratch_ + "/file", "x");
  // A regular file partway along the path makes folder creation fail with a 500 whose message
  // starts with "create dir: " and ends with the OS error in parentheses.
  auto under_file = fs_write(json{{"path", scratch_ + "/file/sub/c.txt"}, {"content", "x"}});
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().status, 500);
  EXPECT_THAT(under_file.error().message, ::testing::StartsWith("create dir: "));
  EXPECT_THAT(under_file.error().message, ::testing::EndsWith(")"));

  // Writing onto an existing folder fails at the write step, not at folder creation.
  auto onto_folder = fs_write(json{{"path", scratch_}, {"content", "x"}});
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error(), internal_error_json("write: Is a directory (os error 21)"));

  // A trailing "/" names the folder itself, so nothing above it is created as a folder.
  auto trailing = fs_write(json{{"path", scratch_ + "/newdir/"}, {"content", "x"}});
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error(), internal_error_json("write: Is a directory (os error 21)"));
  // The failed write leaves no folder behind.
  EXPECT_FALSE(stdfs::exists(scratch_ + "/newdir"));
}

TEST_F(FilesystemCommands, PlainListing) {
  // A chat never written to has no folder yet; the message keeps the trailing slash that the empty
  // path resolves to.
  auto never_written = fs_list(json{{"path", ""}, {"chatId", "fresh"}});
  ASSERT_FALSE(never_written);
  EXPECT_EQ(never_written.error(),
            bad_request_json("not a directory: " + workspace("fresh") + "/"));
  put(scratch_ + "/file.txt", "12345");
  EXPECT_EQ(fs_list(json{{"path", scratch_ + "/file.txt"}}).error(),
            bad_request_json("not a directory: " + scratch_ + "/file.txt"));

  stdfs::create_directories(scratch_ + "/sub");
  // Both times are set to 1'000'000'000 seconds, so modified can be compared exactly.
  struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (scratch_ + "/file.txt").c_str(), times, 0), 0);

  json reply = ok(fs_list(json{{"path", "."}, {"workingDirectory", scratch_}}));
  // The reply path is the joined path as typed, with "." kept, and each entry's path is that path
  // plus "/" and the name.
  EXPECT_EQ(reply["path"], scratch_ + "/.");
  // Only what the folder holds is counted, not the folder itself.
  EXPECT_EQ(reply["count"], 2);
  EXPECT_THAT(names(reply), ::testing::UnorderedElementsAre("file.txt", "sub"));
  for (const auto& entry : reply["entries"]) {
    if (entry["name"] == "file.txt")
      EXPECT_EQ(entry, (json{{"isDir", false},
                             {"modified", 1'000'000'000},
                             {"name", "file.txt"},
                             {"path", scratch_ + "/./file.txt"},
                             {"size", 5}}));
    else
      EXPECT_EQ(entry["isDir"], true);
  }
}

TEST_F(FilesystemCommands, ListingStopsAt500) {
  // 600 empty files, more than the 500 a listing returns.
  for (int i = 0; i < 600; ++i) put(fmt::format("{}/many/f{}", scratch_, i), "");
  // The cap holds for plain, recursive and pattern listings alike, and count is the number
  // returned, not the number present.
  for (json args :
       {json{{"path", scratch_ + "/many"}}, json{{"path", scratch_ + "/many"}, {"recursive", true}},
        json{{"path", scratch_ + "/many"}, {"pattern", "*"}}}) {
    json reply = ok(fs_list(args));
    EXPECT_EQ(reply["count"], 500) << args;
    EXPECT_EQ(reply["entries"].size(), 500u) << args;
  }
}

TEST_F(FilesystemCommands, RecursiveListing) {
  std::string deep = scratch_ + "/tree";
  // A chain d1 to d7 under tree, with each level holding f<level>.
  for (int level = 1; level <= 7; ++level) {
    deep += fmt::format("/d{}", level);
    put(deep + "/f" + std::to_string(level), "x");
  }
  // A link inside d1 that points back to tree; following it would make the walk loop.
  stdfs::create_directory_symlink(scratch_ + "/tree", scratch_ + "/tree/d1/loop");

  json reply = ok(fs_list(json{{"path", scratch_ + "/tree"}, {"recursive", true}}));
  ASSERT_FALSE(reply["entries"].empty());
  // The recursive listing begins with the folder itself.
  EXPECT_EQ(reply["entries"][0]["path"], scratch_ + "/tree");
  EXPECT_EQ(reply["entries"][0]["isDir"], true);
  auto listed = names(reply);
  // Level 5 is the deepest: d5 and f4 sit there, f5 one level below.
  EXPECT_THAT(listed, ::testing::IsSupersetOf(
                          {"d1", "f1", "d2", "f2", "d3", "f3", "d4", "f4", "d5", "loop"}));
  EXPECT_THAT(listed, ::testing::Not(::testing::Contains("f5")));
  EXPECT_THAT(listed, ::testing::Not(::testing::Contains("d6")));
  EXPECT_EQ(reply["count"], reply["entries"].size());
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "loop"),
            1);  // the link is listed, not entered

  // false, null and absent all mean the plain listing.
  for (json recursive : {json(false), json()}) {
    json plain = ok(fs_list(json{{"path", scratch_ + "/tree"}, {"recursive", recursive}}));
    // The plain listing holds only d1, the one thing directly inside tree.
    EXPECT_EQ(names(plain), std::vector<std::string>{"d1"});
  }
}

TEST_F(FilesystemCommands, PatternListing) {
  for (std::string name :
       {"b.md", "a.md", ".notes.md", "c.txt", "sub/d.md", "sub/deeper/e.md", "sub/f.txt"})
    put(scratch_ + "/" + name, "x");

  // Pattern matches come in byte order of the names, and * also matches names that begin with a
  // dot.
  EXPECT_EQ(names(ok(fs_list(json{{"path", scratch_}, {"pattern", "*.md"}}))),
            (std::vector<std::string>{".notes.md", "a.md", "b.md"}));
  EXPECT_EQ(names(ok(fs_list(json{{"path", scratch_}, {"pattern", "**/*.md"}}))),
            (std::vector<std::string>{".notes.md", "a.md", "b.md", "d.md", "e.md"}));
  // A trailing slash matches folders only.
  EXPECT_EQ(names(ok(fs_list(json{{"path", scratch_}, {"pattern", "*/"}}))),
            std::vector<std::string>{"sub"});
  // A backslash is expected to work as a path separator here, so the pattern finds sub/f.txt.
  EXPECT_EQ(names(ok(fs_list(json{{"path", scratch_}, {"pattern", "sub\\*.txt"}}))),
            std::vector<std::string>{"f.txt"});
  // An absolute pattern replaces the folder; the pattern is used even with recursive set.
  json absolute =
      ok(fs_list(json{{"path", "/"}, {"recursive", true}, {"pattern", scratch_ + "/sub/*.md"}}));
  EXPECT_EQ(absolute["entries"][0]["path"], scratch_ + "/sub/d.md");
  EXPECT_EQ(absolute["count"], 1);

  // A pattern that cannot be parsed is not an error: it lists nothing, and the reply's path is the
  // folder.
  json broken = ok(fs_list(json{{"path", scratch_}, {"pattern", "["}}));
  EXPECT_EQ(broken, (json{{"count", 0}, {"entries", json::array()}, {"path", scratch_}}));
  EXPECT_EQ(ok(fs_list(json{{"path", scratch_}, {"pattern", ""}}))["count"],
            1);  // the folder itself
}

// Runs `work` on a thread of its own without the capabilities that let a privileged process read
// and enter every folder (capabilities belong to a thread on Linux), so that a folder without
// permissions is as closed to it as to an ordinary user.
template <class F>
void run_without_override(F work) {
  std::thread thread([&work] {
    // A version 3 header takes two data words; pid 0 means the calling thread.
    __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
    // Only the effective set is changed; both capabilities are numbered below 32, so their bits
    // sit in data[0].
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    // A failing ASSERT returns from this lambda alone, so work is skipped rather than run with
    // privileges.
    ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
    work();
  });
  thread.join();
}

TEST_F(FilesystemCommands, ListingsReportEveryKindOfEntry) {
  const std::string root = scratch_ + "/kinds";
  put(root + "/file.txt", "12345");
  put(root + "/.hidden", "ab");
  put(root + "/folder/inner.txt", "xyz");
  put(root + "/locked/secret.txt", "s");
  // Relative link targets are resolved from root, so these name entries beside them.
  stdfs::create_symlink("file.txt", root + "/link-to-file");
  stdfs::create_directory_symlink("folder", root + "/link-to-folder");
  stdfs::create_symlink("missing", root + "/dangling");
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  // Each its own time, set last: a folder's time changes with what is made in it.
  const std::int64_t t = 1'000'000'000;
  std::int64_t when = t;
  // Times go up by 100 in this order: file.txt gets t, .hidden t+100, inner.txt t+200, folder
  // t+300, secret.txt t+400, locked t+500, fifo t+600 and root itself ("") t+700.
  for (std::string name : {"file.txt", ".hidden", "folder/inner.txt", "folder", "locked/secret.txt",
                           "locked", "fifo", ""}) {
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/" + name).c_str(), times, 0), 0) << name;
    when += 100;
  }
  // Permissions are removed after the times are set; stat still works on locked, but reading it
  // does not for a thread without overrides.
  ASSERT_EQ(::chmod((root + "/locked").c_str(), 0), 0);
  auto size_of = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return std::int64_t(st.st_size);  // a folder's size depends on the file system
  };
  const std::int64_t folder_size = size_of(root + "/folder");

  // What each path leads to, as every listing reports it: links are followed.
  struct Seen {
    bool is_dir;
    std::int64_t modified;
    std::int64_t size;
  };
  // Links report their target (link-to-file has file.txt's time and size), while dangling, with
  // nothing to follow, gets false and zeros.
  const std::map<std::string, Seen> seen = {
      {"", {true, t + 700, size_of(root)}},
      {".hidden", {false, t + 100, 2}},
      {"dangling", {false, 0, 0}},  // nothing to follow to
      {"fifo", {false, t + 600, 0}},
      {"file.txt", {false, t, 5}},
      {"folder", {true, t + 300, folder_size}},
      {"folder/inner.txt", {false, t + 200, 3}},
      {"link-to-file", {false, t, 5}},
      {"link-to-folder", {true, t + 300, folder_size}},
      {"link-to-folder/inner.txt", {false, t + 200, 3}},
      {"locked", {true, t + 500, size_of(root + "/locked")}},
  };
  // Builds the exact reply expected for listing `folder` with the given entries in order; an
  // entry's name is the last part of its path, and root itself is named kinds.
  auto reply = [&](const std::string& folder, const std::vector<std::string>& listed) {
    json entries = json::array();
    for (const std::string& relative : listed) {
      const Seen& what = seen.at(relative);
      const std::size_t slash = relative.rfind('/');
      entries.push_back(json{
          {"isDir", what.is_dir},
          {"modified", what.modified},
          {"name", relative.empty() ? "kinds" : relative.substr(slash + 1)},
          {"path", relative.empty() ? root : root + "/" + relative},
          {"size", what.size},
      });
    }
    return json{{"count", listed.size()},
                {"entries", std::move(entries)},
                {"path", folder.empty() ? root : root + "/" + folder}};
  };

  // The plain and the recursive listings keep the system's order of each folder.
  std::vector<std::string> order;
  // The plain order is whatever readdir yields, so the expectation reads it the same way instead
  // of fixing one order.
  DIR* stream = ::opendir(root.c_str());
  ASSERT_NE(stream, nullptr);
  while (const dirent* entry = ::readdir(stream))
    if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..")
      order.emplace_back(entry->d_name);
  ::closedir(stream);
  // Eight entries: file.txt, .hidden, folder, locked, three links and fifo.
  ASSERT_EQ(order.size(), 8u);
  std::vector<std::string> tree = {""};  // the folder itself comes first
  for (const std::string& name : order) {
    tree.push_back(name);
    if (name == "folder") tree.push_back("folder/inner.txt");  // links and "locked" not entered
  }

  struct Case {
    std::string folder;
    json options;
    std::vector<std::string> listed;
  };
  // A plain listing of link-to-folder enters the folder it names, while recursion never enters
  // links. locked, listed recursively, gives only itself, and ** matches only the three
  // folder-like entries. A pattern inside locked lists nothing instead of failing.
  const std::vector<Case> cases = {
      {"", json::object(), order},
      {"", json{{"recursive", true}}, tree},
      {"link-to-folder", json::object(), {"link-to-folder/inner.txt"}},
      {"locked", json{{"recursive", true}}, {"locked"}},
      // Patterns list in byte order of the names.
      {"",
       json{{"pattern", "*"}},
       {".hidden", "dangling", "fifo", "file.txt", "folder", "link-to-file", "link-to-folder",
        "locked"}},
      {"", json{{"pattern", "*/"}}, {"folder", "link-to-folder", "locked"}},
      {"", json{{"pattern", "*/*"}}, {"folder/inner.txt", "link-to-folder/inner.txt"}},
      {"", json{{"pattern", "**"}}, {"folder", "link-to-folder", "locked"}},
      {"",
       json{{"pattern", "**/*"}},
       {".hidden", "dangling", "fifo", "file.txt", "folder", "folder/inner.txt", "link-to-file",
        "link-to-folder", "locked"}},
      {"locked", json{{"pattern", "*"}}, {}},
  };
  run_without_override([&] {
    // First shows that the thread really lacks access, so the locked cases test permissions and
    // not privileges.
    const DIR* locked = ::opendir((root + "/locked").c_str());
    // errno is saved at once, before the assertion macros can change it.
    const int locked_errno = errno;
    ASSERT_EQ(locked, nullptr);
    ASSERT_EQ(locked_errno, EACCES);
    for (const Case& c : cases) {
      json args = c.options;
      args["path"] = c.folder.empty() ? root : root + "/" + c.folder;
      // Compared as text: the reply's bytes, entry order included.
      EXPECT_EQ(ok(fs_list(args)).dump(), reply(c.folder, c.listed).dump()) << args;
    }
    // The plain listing of locked fails with permission denied, unlike the recursive and pattern
    // listings above.
    EXPECT_EQ(fs_list(json{{"path", root + "/locked"}}).error(),
              internal_error_json("Permission denied (os error 13)"));
  });
}

TEST_F(FilesystemCommands, SearchLimitsAndLines) {
  std::string fifteen;
  // Fifteen matching lines in one file.
  for (int i = 1; i <= 15; ++i) fifteen += fmt::format("hit {}\n", i);
  put(scratch_ + "/s/many.txt", fifteen);
  put(scratch_ + "/s/crlf.txt", "one\r\nhit two\r\nthree\r\n");
  // A 300-byte line, expected to be cut to 200 bytes.
  put(scratch_ + "/s/long.txt", "hit" + std::string(297, 'a'));
  // é takes bytes 200 and 201; cutting at 200 would split it, so the text stops before it at 199
  // bytes.
  put(scratch_ + "/s/wide.txt", "hit" + std::string(196, 'a') + "é");  // the 200th byte starts "é"
  // 1'000'001 bytes, one past the largest size searched, so the file is left out.
  put(scratch_ + "/s/big.txt", "hit" + std::string(1'000'001 - 3, 'a'));
  // Exactly 1'000'000 bytes, which is still searched.
  put(scratch_ + "/s/exact.txt", "hit" + std::string(1'000'000 - 3, 'a'));
  // A 0xff byte makes the file count as binary, and it is left out.
  put(scratch_ + "/s/binary.bin", std::string("hit\xff\n", 5));
  // Files under .git are expected to be searched too.
  put(scratch_ + "/s/.git/objects/hidden.txt", "hit hidden");
  put(scratch_ + "/s/none.txt", "nothing\n");

  json reply = ok(search(json{{"path", scratch_ + "/s"}, {"pattern", "hit"}}));
  std::map<std::string, json> by_file;
  for (const auto& result : reply["results"])
    by_file[stdfs::path(std::string(result["file"])).filename()] = result["matches"];
  EXPECT_EQ(reply["count"], by_file.size());
  EXPECT_THAT(by_file, ::testing::Not(::testing::Contains(::testing::Key("big.txt"))));
  EXPECT_THAT(by_file, ::testing::Not(::testing::Contains(::testing::Key("binary.bin"))));
  EXPECT_THAT(by_file, ::testing::Not(::testing::Contains(::testing::Key("none.txt"))));
  // Six files match: many, crlf, long, wide, exact and hidden.
  ASSERT_EQ(by_file.size(), 6u);

  ASSERT_EQ(by_file["many.txt"].size(), 10u);
  EXPECT_EQ(by_file["many.txt"][9], (json{{"line", 10}, {"text", "hit 10"}}));
  // Lines are counted from 1, and the CR is dropped from the text.
  EXPECT_EQ(by_file["crlf.txt"], json::array({json{{"line", 2}, {"text", "hit two"}}}));
  EXPECT_EQ(by_file["long.txt"][0]["text"], "hit" + std::string(197, 'a'));
  EXPECT_EQ(by_file["wide.txt"][0]["text"], "hit" + std::string(196, 'a'));
  EXPECT_EQ(by_file["exact.txt"][0]["line"], 1);
  EXPECT_EQ(by_file["hidden.txt"][0]["text"], "hit hidden");
}

TEST_F(FilesystemCommands, SearchMaxResultsAndErrors) {
  for (int i = 0; i < 4; ++i) put(fmt::format("{}/s/f{}.txt", scratch_, i), "Match\n");

  // max_results 0 gives an empty reply, not an unlimited one.
  EXPECT_EQ(ok(search(json{{"path", scratch_ + "/s"}, {"pattern", "Match"}, {"max_results", 0}})),
            (json{{"count", 0}, {"results", json::array()}}));
  EXPECT_EQ(ok(search(json{
                {"path", scratch_ + "/s"}, {"pattern", "Match"}, {"max_results", 2}}))["count"],
            2);
  // Matching is case-sensitive unless the pattern turns that off with (?i).
  EXPECT_EQ(ok(search(json{{"path", scratch_ + "/s"}, {"pattern", "match"}}))["count"], 0);
  EXPECT_EQ(ok(search(json{{"path", scratch_ + "/s"}, {"pattern", "(?i)match"}}))["count"], 4);

  auto bad_regex = search(json{{"path", scratch_ + "/s"}, {"pattern", "("}});
  ASSERT_FALSE(bad_regex);
  EXPECT_EQ(bad_regex.error().status, 400);
  EXPECT_THAT(bad_regex.error().message, ::testing::StartsWith("invalid regex: "));
  // The reason from the regex library follows the prefix.
  EXPECT_GT(bad_regex.error().message.size(), std::string_view("invalid regex: ").size());

  // The folder is checked before the pattern.
  EXPECT_EQ(search(json{{"path", scratch_ + "/none"}, {"pattern", "("}}).error(),
            bad_request_json("not a directory: " + scratch_ + "/none"));
  EXPECT_EQ(search(json()).error(),
            bad_request_json("invalid type: null, expected struct SearchArgs"));
}

// The time limit counts from the request's arrival: a search that waited for its turn has only
// what is left of it, and one that waited past it answers that its time is up, walking nothing.
TEST_F(FilesystemCommands, SearchTimeCountsFromArrival) {
  put(scratch_ + "/s/a.txt", "Match\n");
  const json args{{"path", scratch_ + "/s"}, {"pattern", "Match"}};
  const auto now = std::chrono::steady_clock::now();
  // Arrival was the limit plus one second ago (the message gives 30 s), so the search is refused
  // without walking anything.
  auto late = fs_search_text(args, {}, now - search_time_limit - std::chrono::seconds(1));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), bad_request_json("search took too long: stopped after 30 s"));
  // Arrival was 10 s ago, leaving 20 s, which is enough for one file.
  auto in_time = fs_search_text(args, {}, now - search_time_limit + std::chrono::seconds(20));
  ASSERT_TRUE(in_time) << in_time.error().message;
  EXPECT_EQ(json::parse(*in_time)["count"], 1);
}

TEST_F(FilesystemCommands, InfoFollowsLinksAndReadsPermissions) {
  put(scratch_ + "/target.txt", "0123456789");
  stdfs::create_symlink(scratch_ + "/target.txt", scratch_ + "/link");
  struct timespec times[2] = {{1'500'000'000, 0}, {1'500'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (scratch_ + "/target.txt").c_str(), times, 0), 0);

  // Information about a link describes its target (10 bytes, a file, the target's time), while
  // path stays the link as resolved.
  json link = ok(fs_info(json{{"path", "link"}, {"workingDirectory", scratch_}}));
  EXPECT_EQ(link["size"], 10);
  EXPECT_EQ(link["isFile"], true);
  EXPECT_EQ(link["isDir"], false);
  EXPECT_EQ(link["modified"], 1'500'000'000);
  EXPECT_EQ(link["readonly"], false);
  EXPECT_EQ(link["path"], scratch_ + "/link");
  EXPECT_GE(link["created"].get<std::int64_t>(), 0);

  ASSERT_EQ(::chmod((scratch_ + "/target.txt").c_str(), 0444), 0);
  EXPECT_EQ(ok(fs_info(json{{"path", scratch_ + "/target.txt"}}))["readonly"], true);
  // 0200 lets the owner write but not read, and readonly is false, so it is not judged by the read
  // bit.
  ASSERT_EQ(::chmod((scratch_ + "/target.txt").c_str(), 0200), 0);
  EXPECT_EQ(ok(fs_info(json{{"path", scratch_ + "/target.txt"}}))["readonly"], false);

  json folder = ok(fs_info(json{{"path", scratch_}}));
  EXPECT_EQ(folder["isDir"], true);
  EXPECT_EQ(folder["isFile"], false);

  // A time before the epoch is reported as 0.
  struct timespec old_times[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (scratch_ + "/target.txt").c_str(), old_times, 0), 0);
  EXPECT_EQ(ok(fs_info(json{{"path", scratch_ + "/target.txt"}}))["modified"], 0);

  stdfs::create_symlink(scratch_ + "/gone", scratch_ + "/dangling");
  // A link whose target is gone counts as not found.
  EXPECT_EQ(fs_info(json{{"path", scratch_ + "/dangling"}}).error(),
            not_found_json("path not found: " + scratch_ + "/dangling"));
}

TEST_F(FilesystemCommands, DirEntryOfWhatCannotBeRead) {
  // A missing path gives false and zeros instead of an error.
  EXPECT_EQ(dir_entry_json(scratch_ + "/missing"), (json{{"isDir", false},
                                                         {"modified", 0},
                                                         {"name", "missing"},
                                                         {"path", scratch_ + "/missing"},
                                                         {"size", 0}}));
  // "/" and a path ending in ".." have no file name, so name is empty.
  EXPECT_EQ(dir_entry_json("/")["name"], "");
  EXPECT_EQ(dir_entry_json(scratch_ + "/..")["name"], "");
  // A trailing slash is dropped before the name is taken, and the entry is seen as a folder.
  EXPECT_EQ(dir_entry_json(scratch_ + "/")["name"], "scratch");
  EXPECT_EQ(dir_entry_json(scratch_ + "/")["isDir"], true);
  // A path that is not valid UTF-8 is still reported, with the bad byte replaced by the three
  // bytes shown.
  EXPECT_EQ(dir_entry_json(std::string("/tmp/\xff"))["path"], "/tmp/\xEF\xBF\xBD");
}

}  // namespace
}  // namespace nimo_bridge::commands
