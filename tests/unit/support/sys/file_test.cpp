// The file system wrappers of support::sys on a real temporary folder and real descriptors.

#include "support/sys/file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fs.h"

namespace support::sys {
namespace {

namespace stdfs = std::filesystem;

// The error number of a failed call; -1 when it did not fail.
template <class T>
int errnum_of(const Result<T>& result) {
  return result ? -1 : result.error().errnum;
}

class SysFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (stdfs::temp_directory_path() / "sys-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
  void put(const stdfs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  stdfs::path dir_;
};

TEST_F(SysFile, FailuresCarryTheErrorNumberAndTheSystemsText) {
  put(dir_ / "plain", "x");
  struct Case {
    stdfs::path path;
    int errnum;
    std::string message;
    bool not_found;
  };
  const Case cases[] = {
      {dir_ / "missing", ENOENT, "No such file or directory (os error 2)", true},
      {dir_ / "plain" / "below", ENOTDIR, "Not a directory (os error 20)", true},
      {dir_, EISDIR, "Is a directory (os error 21)", false},  // the read fails, not the open
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto read = fs::read_file(c.path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.message);
    EXPECT_EQ(read.error().kind, ErrorKind::os);
    EXPECT_EQ(read.error().errnum, c.errnum);
    EXPECT_EQ(read.error().not_found(), c.not_found);
    // Context in front keeps what a caller decides on.
    const Error wrapped = read.error().context("state file");
    EXPECT_EQ(wrapped.message, "state file: " + c.message);
    EXPECT_EQ(wrapped.errnum, c.errnum);
    EXPECT_EQ(wrapped.not_found(), c.not_found);
  }
  // An error built from text alone is no system error, whatever it says.
  EXPECT_FALSE((Error{"No such file or directory (os error 2)"}.not_found()));
}

void on_alarm(int) {}

// While it lives, SIGALRM arrives every 200 µs with a handler installed without SA_RESTART, so
// a blocking call of this thread is cut short (a partial count or EINTR). Threads that must not
// be interrupted block the signal with `blocked()`.
class InterruptingTimer {
 public:
  InterruptingTimer() {
    struct sigaction alarm {};
    alarm.sa_handler = on_alarm;
    ::sigaction(SIGALRM, &alarm, &before_);
    const itimerval every_200us{.it_interval = {0, 200}, .it_value = {0, 200}};
    ::setitimer(ITIMER_REAL, &every_200us, nullptr);
  }
  ~InterruptingTimer() {
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &before_, nullptr);
  }
  static void block_here() {
    sigset_t only_alarm;
    sigemptyset(&only_alarm);
    sigaddset(&only_alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &only_alarm, nullptr);
  }

 private:
  struct sigaction before_ {};
};

TEST_F(SysFile, WriteAllFinishesAgainstASlowReaderThroughSignals) {
  // Eight times a pipe's buffer against a reader that pauses, while a timer's signal (installed
  // without SA_RESTART) keeps interrupting the blocked writer: its writes come back short or
  // with EINTR, and every byte must still arrive once, in order.
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  std::string sent(512 * 1024, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = char('a' + i * 7 % 26);
  std::string received;
  std::thread reader([&] {
    InterruptingTimer::block_here();  // the signal is for the writer
    std::vector<char> piece(4096);
    for (int n = 0;; ++n) {
      if (n % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      auto got = read_some(pipe->read.get(), piece);
      if (!got || *got == 0) return;
      received.append(piece.data(), *got);
    }
  });
  std::optional<InterruptingTimer> timer(std::in_place);
  auto written = write_all(pipe->write.get(), sent);
  timer.reset();
  pipe->write.reset();
  reader.join();
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

TEST_F(SysFile, ReadFullGathersShortReadsAndStopsAtTheEnd) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  std::thread writer([&] {
    for (const char* part : {"abc", "defg", "hi"}) {
      ASSERT_TRUE(write_all(pipe->write.get(), part));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pipe->write.reset();
  });
  std::string buffer(6, '.');
  auto first = read_full(pipe->read.get(), std::span(buffer));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 6u);
  EXPECT_EQ(buffer, "abcdef");
  auto rest = read_full(pipe->read.get(), std::span(buffer));
  writer.join();
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, 3u);  // the end came first
  EXPECT_EQ(buffer.substr(0, 3), "ghi");
  EXPECT_EQ(errnum_of(read_some(-1, std::span(buffer))), EBADF);
}

TEST_F(SysFile, SyncAndCloseWriteAFileAndReportABadDescriptor) {
  const stdfs::path path = dir_ / "out";
  auto file = open_at(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(file);
  EXPECT_TRUE(fcntl(file->get(), F_GETFD) & FD_CLOEXEC);
  ASSERT_TRUE(write_all(file->get(), "content"));
  EXPECT_TRUE(sync_and_close(std::move(*file)));
  EXPECT_FALSE(file->valid());
  EXPECT_EQ(*fs::read_file(path), "content");
  // The same name again: O_EXCL refuses it, relative to a folder descriptor this time.
  auto folder = open_at(AT_FDCWD, dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(folder);
  EXPECT_EQ(errnum_of(open_at(folder->get(), "out", O_WRONLY | O_CREAT | O_EXCL)), EEXIST);
  // A descriptor that is not open: both steps say so.
  EXPECT_EQ(errnum_of(sync_and_close(UniqueFd(1'000'000))), EBADF);
  EXPECT_EQ(errnum_of(close(UniqueFd(1'000'000))), EBADF);
  EXPECT_TRUE(close(UniqueFd()));
}

TEST_F(SysFile, AFolderReaderGivesEachEntryWithItsOwnType) {
  put(dir_ / "file", "x");
  stdfs::create_directory(dir_ / "folder");
  stdfs::create_symlink(dir_ / "folder", dir_ / "link-to-folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  auto reader = FolderReader::open(AT_FDCWD, dir_.c_str());
  ASSERT_TRUE(reader);
  std::vector<std::pair<std::string, FileType>> seen;
  while (auto entry = reader->next()) seen.emplace_back(entry->name, reader->type_of(*entry));
  std::ranges::sort(seen);
  const std::vector<std::pair<std::string, FileType>> expected = {
      {"fifo", FileType::fifo},
      {"file", FileType::regular},
      {"folder", FileType::directory},
      {"link-to-folder", FileType::symlink},  // links are not followed
  };
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(reader->failed());  // it came to the end
  EXPECT_FALSE(reader->next());

  // Relative to an open folder.
  auto folder = open_at(AT_FDCWD, dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(folder);
  auto empty = FolderReader::open(folder->get(), "folder");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->next());
  EXPECT_FALSE(empty->failed());
  EXPECT_EQ(errnum_of(FolderReader::open(AT_FDCWD, (dir_ / "nothing").c_str())), ENOENT);
  EXPECT_EQ(errnum_of(FolderReader::open(folder->get(), "file")), ENOTDIR);
}

TEST_F(SysFile, AFolderReaderWhoseReadFailsSaysSo) {
  put(dir_ / "file", "x");
  stdfs::create_directory(dir_ / "folder");
  auto reader = FolderReader::open(AT_FDCWD, dir_.c_str());
  ASSERT_TRUE(reader);
  // The reader's descriptor now stands for a regular file, which no listing can be read from.
  auto file = open_at(AT_FDCWD, (dir_ / "file").c_str(), O_RDONLY);
  ASSERT_TRUE(file);
  ASSERT_EQ(::dup3(file->get(), reader->fd(), O_CLOEXEC), reader->fd());
  EXPECT_FALSE(reader->next());
  EXPECT_TRUE(reader->failed());
}

// A moved reader takes the folder with it: calls relative to it work on the new reader, and the
// one it was moved from has no descriptor left (-1) and no entries, rather than a call on a
// stream it lost.
TEST_F(SysFile, AMovedFolderReaderHandsOverItsDescriptor) {
  put(dir_ / "file", "x");
  auto opened = FolderReader::open(AT_FDCWD, dir_.c_str());
  ASSERT_TRUE(opened);
  FolderReader reader = std::move(*opened);
  EXPECT_EQ(opened->fd(), -1);  // NOLINT(bugprone-use-after-move): what is left is the point
  EXPECT_FALSE(opened->next());
  ASSERT_GE(reader.fd(), 0);
  EXPECT_TRUE(status_at(reader.fd(), "file", Links::no_follow));

  auto other = FolderReader::open(AT_FDCWD, (dir_ / "..").c_str());
  ASSERT_TRUE(other);
  *other = std::move(reader);
  EXPECT_EQ(reader.fd(), -1);  // NOLINT(bugprone-use-after-move): what is left is the point
  EXPECT_TRUE(status_at(other->fd(), "file", Links::no_follow));
}

TEST_F(SysFile, AReopenedNameReadsTheFileTheNameLedTo) {
  put(dir_ / "first", "first content");
  auto named = open_name((dir_ / "first").c_str());
  ASSERT_TRUE(named);
  // The name now leads elsewhere; the descriptor still stands for the first file.
  stdfs::rename(dir_ / "first", dir_ / "moved");
  put(dir_ / "first", "other content");
  auto st = status(named->get());
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISREG(st->st_mode));
  EXPECT_EQ(st->st_size, 13);
  char buffer[32];
  EXPECT_EQ(errnum_of(read_some(named->get(), buffer)), EBADF);  // a name serves no read
  auto opened = reopen(*named, O_RDONLY);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(buffer, *read_full(opened->get(), buffer)), "first content");
}

TEST_F(SysFile, SpecialFilesCanBeLookedUpWithoutBeingOpened) {
  const std::string socket_path = (dir_ / "socket").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
  socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // A socket cannot be opened at all; looked at, it is described.
  EXPECT_EQ(errnum_of(fs::open_for_reading(socket_path)), ENXIO);
  auto described = fs::look_up(socket_path);
  ASSERT_TRUE(described);
  EXPECT_EQ(described->info.type, fs::FileType::socket);
  ::close(listener);
  // A device is described, and what is held is no open device.
  auto zero = fs::look_up("/dev/zero");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->info.type, fs::FileType::char_device);
  EXPECT_FALSE(fs::read_up_to(zero->fd.get(), 10));
  // A regular file is opened for reading as usual.
  put(dir_ / "plain", "plain text");
  auto named = fs::look_up(dir_ / "plain");
  ASSERT_TRUE(named);
  auto plain = fs::open_for_reading(*named);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*fs::read_up_to(plain->fd.get(), 100), "plain text");
  EXPECT_EQ(errnum_of(fs::look_up(dir_ / "none")), ENOENT);
}

TEST(SysRandom, FillsTheWholeBufferWithFreshBytes) {
  // A large request that signals keep interrupting comes back short: the rest must follow.
  std::vector<std::byte> big(64u << 20);
  {
    InterruptingTimer timer;
    ASSERT_TRUE(random_bytes(big));
  }
  const auto zero = [](std::byte x) { return x == std::byte{0}; };
  // An unfilled stretch would stay zero; 64 random zero bytes in a row do not happen.
  EXPECT_FALSE(std::all_of(big.end() - 64, big.end(), zero));
  std::vector<std::byte> a(64), b(64);
  ASSERT_TRUE(random_bytes(a));
  ASSERT_TRUE(random_bytes(b));
  EXPECT_NE(a, b);
  EXPECT_TRUE(random_bytes({}));
}

}  // namespace
}  // namespace support::sys
