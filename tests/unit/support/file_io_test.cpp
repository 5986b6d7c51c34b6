#include "support/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "support/sys/fd.h"
#include "support/temp_dir.h"

namespace support::fs {
namespace {

namespace stdfs = std::filesystem;

class BoundedRead : public ::testing::Test {
 protected:
  test_support::TempDir folder_{"file-io"};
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
    const stdfs::path file = dir_ / "data";
    std::string content(c.bytes, '\0');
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
  EXPECT_EQ(read_up_to(zero->fd.get(), 100)->size(), 101u);
}

TEST_F(BoundedRead, OpenNeverWaitsAndReportsWhatWasOpened) {
  const stdfs::path fifo = dir_ / "fifo";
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
  EXPECT_NE(::fcntl(opened->fd.get(), F_GETFD) & FD_CLOEXEC, 0);

  EXPECT_EQ(open_for_reading("/dev/null")->info.type, FileType::char_device);
  EXPECT_EQ(open_for_reading(dir_)->info.type, FileType::directory);
  std::ofstream(dir_ / "file") << "12345";
  stdfs::create_symlink(dir_ / "file", dir_ / "link");
  auto linked = open_for_reading(dir_ / "link");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->info.type, FileType::regular);
  EXPECT_EQ(linked->info.size, 5u);
  auto missing = open_for_reading(dir_ / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace support::fs
