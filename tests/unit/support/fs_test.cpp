/*
 * Checks the file helpers against real files in a temporary folder per fixture: bounded reads that
 * keep at most one byte past the limit, opens that never block and report what they opened, writes
 * that refuse anything but regular files, and removal of leftover temporary files beside the
 * target of a link. A call that could block on a FIFO runs on another thread. After ten seconds
 * the test supplies the missing peer, so a wait fails the test instead of hanging it.
 */
#include "support/fs.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/sys/fd.h"
#include "support/temp_dir.h"

namespace support::fs {
namespace {

using test_support::slurp;

namespace stdfs = std::filesystem;

class BoundedRead : public ::testing::Test {
 protected:
  test_support::TempDir folder_{"file-io"};
  // Refers to the path owned by folder_, which is declared first and so is built before this
  // reference is bound.
  const stdfs::path& dir_ = folder_.path();
};

TEST_F(BoundedRead, StopsOneBytePastTheLimitWhateverTheReportedSize) {
  struct Case {
    const char* name;
    std::size_t bytes;
    std::size_t limit;
    std::uint64_t hint;  // what the size reads as: right, 0 as in /proc, or too small
    std::size_t kept;
  };
  // The byte past the limit marks content that overflowed: with limit 16, 200000 bytes and a hint
  // of 0 the read keeps 17, and with limit 70000 and a hint of 5 it keeps 70001, so a wrong size
  // hint neither ends the read early nor lets it run on.
  const Case cases[] = {
      {"under the limit", 10, 16, 10, 10},
      {"exactly the limit", 16, 16, 16, 16},
      {"one past the limit", 17, 16, 17, 17},
      {"far past, size unknown", 200'000, 16, 0, 17},
      {"far past, size too small", 200'000, 70'000, 5, 70'001},
      {"empty", 0, 16, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses one path; the truncating write below replaces what the previous case left.
    const stdfs::path file = dir_ / "data";
    std::string content(c.bytes, '\0');
    // The cycling letters make a byte taken from the wrong offset change the compared string,
    // which zero bytes would not.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = char('a' + i % 26);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    auto opened = open_for_reading(file);
    ASSERT_TRUE(opened) << opened.error().message;
    auto read = read_up_to(opened->fd.get(), c.limit, c.hint);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, content.substr(0, c.kept));
  }
  // A stream without end ends at the limit too.
  auto zero = open_for_reading("/dev/zero");
  ASSERT_TRUE(zero);
  // /dev/zero never reaches end of file, so the read stops only at the limit plus one: 100 gives
  // 101 bytes.
  EXPECT_EQ(read_up_to(zero->fd.get(), 100)->size(), 101u);
}

TEST_F(BoundedRead, OpenNeverWaitsAndReportsWhatWasOpened) {
  const stdfs::path fifo = dir_ / "fifo";
  // The FIFO has no writer, so a blocking open for reading would not return.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No writer: a blocking open would wait here for ever. It runs aside, and a writer that
  // comes after 10 s frees it, so that a wait fails the test instead of hanging it.
  auto opening = std::async(std::launch::async, [&] { return open_for_reading(fifo); });
  if (opening.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the open waited for a writer";
    ::close(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
  }
  auto opened = opening.get();
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->info.type, FileType::fifo);
  // The descriptor must carry close-on-exec.
  EXPECT_NE(::fcntl(opened->fd.get(), F_GETFD) & FD_CLOEXEC, 0);

  EXPECT_EQ(open_for_reading("/dev/null")->info.type, FileType::char_device);
  EXPECT_EQ(open_for_reading(dir_)->info.type, FileType::directory);
  std::ofstream(dir_ / "file") << "12345";
  stdfs::create_symlink(dir_ / "file", dir_ / "link");
  // The link is followed: info describes the target file of 5 bytes, not the link.
  auto linked = open_for_reading(dir_ / "link");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->info.type, FileType::regular);
  EXPECT_EQ(linked->info.size, 5u);
  auto missing = open_for_reading(dir_ / "nothing");
  ASSERT_FALSE(missing);
  // The message is the system error text followed by the errno value.
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

class WriteFile : public ::testing::Test {
 protected:
  test_support::TempDir folder_{"file-write"};
  const stdfs::path& dir_ = folder_.path();
};

TEST_F(WriteFile, RefusesWhatIsNotARegularFileWithoutWaiting) {
  const stdfs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const stdfs::path read_fifo = dir_ / "read-fifo";
  ASSERT_EQ(::mkfifo(read_fifo.c_str(), 0600), 0);
  // A reader is there: the refusal must not depend on the open waiting.
  sys::UniqueFd reader(::open(read_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  stdfs::create_symlink(fifo, dir_ / "fifo-link");
  const stdfs::path socket_path = dir_ / "socket";
  sys::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
  // Copies at most one byte less than the buffer, so the zeroed last byte keeps sun_path
  // terminated.
  socket_path.native().copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  struct Case {
    stdfs::path path;
    const char* kind;
  };
  // The link to a FIFO is refused as a FIFO, but the message names the path as given.
  const Case cases[] = {
      {fifo, "FIFO"},          {dir_ / "fifo-link", "FIFO"},
      {read_fifo, "FIFO"},     {"/dev/null", "character device"},
      {socket_path, "socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.native());
    // A write that waits for a reader runs aside; a reader that comes after 10 s (and stays
    // until the write is done) frees it, so that a wait fails the test instead of hanging it.
    auto writing = std::async(std::launch::async, [&] { return write_file(c.path, "x"); });
    sys::UniqueFd late_reader;
    if (writing.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the write waited for a reader";
      // Non-blocking so the test thread does not wait itself. It stays open until the end of the
      // iteration, so the write can finish.
      late_reader.reset(::open(c.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }
    auto written = writing.get();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message,
              "not a regular file: " + c.path.native() + " (" + c.kind + ")");
  }
  // The refused targets are left as they were and not replaced by regular files.
  EXPECT_TRUE(stdfs::is_fifo(fifo));
  EXPECT_TRUE(stdfs::is_symlink(dir_ / "fifo-link"));
  char byte;
  // A read returning 0 means nothing was written into the FIFO.
  EXPECT_EQ(::read(reader.get(), &byte, 1), 0) << "the reader got a byte";
}

TEST_F(WriteFile, WritesRegularFilesAndCreatesNewOnes) {
  std::ofstream(dir_ / "old") << "a longer old content";
  stdfs::create_symlink(dir_ / "old", dir_ / "old-link");
  // The link dangles; writing through it creates the file it names.
  stdfs::create_symlink(dir_ / "made-through-link", dir_ / "dangling");
  struct Case {
    stdfs::path written;
    stdfs::path read_back;
  };
  const Case cases[] = {
      {dir_ / "new", dir_ / "new"},
      {dir_ / "old", dir_ / "old"},
      {dir_ / "old-link", dir_ / "old"},
      {dir_ / "dangling", dir_ / "made-through-link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written.native());
    auto written = write_file(c.written, "new");
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(slurp(c.read_back), "new");
  }
  // The write went through the link, which is still a link afterwards.
  EXPECT_TRUE(stdfs::is_symlink(dir_ / "old-link"));
  // A directory is refused by the system with its own error (EISDIR) rather than the
  // not-a-regular-file message.
  EXPECT_EQ(write_file(dir_, "x").error().message, "Is a directory (os error 21)");
}

TEST_F(WriteFile, UnfinishedWritesAreRemovedBesideWhatTheLinkLeadsTo) {
  stdfs::create_directory(dir_ / "real");
  std::ofstream(dir_ / "real" / "config.json") << "{}";
  stdfs::create_symlink(dir_ / "real" / "config.json", dir_ / "config.json");
  test_support::put(dir_ / "other", "x");
  // Only regular files with the exact temporary name of config.json go.
  const stdfs::path gone[] = {dir_ / "real" / ".config.json.tmp-0badf00d",
                              dir_ / "real" / ".config.json.tmp-12345678"};
  for (const auto& path : gone) test_support::put(path, "{");
  const stdfs::path kept[] = {
      dir_ / ".config.json.tmp-0badf00d",            // beside the link, not the file
      dir_ / "real" / ".config.json.tmp-0BADF00D",   // upper case is not written
      dir_ / "real" / ".config.json.tmp-0badf00",    // too short
      dir_ / "real" / "config.json.tmp-0badf00d",    // no leading dot
      dir_ / "real" / ".other.json.tmp-0badf00d",    // another file's
      dir_ / "real" / ".config.json.tmp-aaaaaaaa",   // a folder
      dir_ / "real" / ".config.json.tmp-bbbbbbbb",   // a link to a regular file
      dir_ / "real" / ".config.json.tmp-cccccccc"};  // a FIFO
  // The first five kept names are regular files; the last three are a folder, a link and a FIFO,
  // made separately.
  for (const auto& path : std::span(kept).first(5)) test_support::put(path, "{");
  stdfs::create_directory(kept[5]);
  stdfs::create_symlink(dir_ / "other", kept[6]);
  ASSERT_EQ(::mkfifo(kept[7].c_str(), 0600), 0);

  // Takes the path of the link and searches the folder of its target. The count is of removed
  // files: 2.
  EXPECT_EQ(remove_unfinished_writes(dir_ / "config.json"), 2u);
  for (const auto& path : gone) EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(path))) << path;
  for (const auto& path : kept) EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(path))) << path;
  // The kept link pointing at other was not followed: its target is unchanged.
  EXPECT_EQ(slurp(dir_ / "other"), "x");
  // A folder that does not exist gives a count of 0, not an error.
  EXPECT_EQ(remove_unfinished_writes(dir_ / "missing" / "config.json"), 0u);
}

}  // namespace
}  // namespace support::fs
