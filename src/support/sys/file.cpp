/*
 * Wraps single Linux file system calls in Result-returning functions: each failure becomes
 * last_os_error(), calls that can be interrupted (openat, read, pread, write, ftruncate, fsync,
 * getrandom) are retried on EINTR, and loops turn short reads and writes into whole ones. Every
 * descriptor opened here goes through open_at, which adds O_CLOEXEC. FolderReader wraps a DIR
 * stream opened on such a descriptor; next() walks it, and type_of falls back to fstatat relative
 * to the stream's descriptor when the listing gave no type.
 */
#include "support/sys/file.h"

#include <sys/stat.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace support::sys {

// The tests run one by one; a mode that matches none of them, such as one whose type bits are all
// zero, gives other.
FileType type_of(mode_t mode) {
  if (S_ISREG(mode)) return FileType::regular;
  if (S_ISDIR(mode)) return FileType::directory;
  if (S_ISLNK(mode)) return FileType::symlink;
  if (S_ISCHR(mode)) return FileType::char_device;
  if (S_ISBLK(mode)) return FileType::block_device;
  if (S_ISFIFO(mode)) return FileType::fifo;
  if (S_ISSOCK(mode)) return FileType::socket;
  return FileType::other;
}

// Both other and unknown leave the switch and share the fallback wording "special file".
std::string_view type_name(FileType type) {
  switch (type) {
    case FileType::regular:
      return "regular file";
    case FileType::directory:
      return "directory";
    case FileType::symlink:
      return "symbolic link";
    case FileType::char_device:
      return "character device";
    case FileType::block_device:
      return "block device";
    case FileType::fifo:
      return "FIFO";
    case FileType::socket:
      return "socket";
    case FileType::other:
    case FileType::unknown:
      break;
  }
  return "special file";
}

// O_CLOEXEC is always added, so no caller can open an inheritable descriptor here; an open
// interrupted by a signal (a FIFO waiting for its other end, for example) is retried, and errno is
// read right after the failing call.
Result<UniqueFd> open_at(int folder, const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(folder, path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_os_error());
  return UniqueFd(fd);
}

// O_PATH gives a descriptor for the name alone; with no O_NOFOLLOW a final symbolic link is
// followed.
Result<UniqueFd> open_name(const char* path) { return open_at(AT_FDCWD, path, O_PATH); }

Result<UniqueFd> reopen(const UniqueFd& named, int flags) {
  // The /proc/self/fd/N entry leads to the file the O_PATH descriptor refers to, even if it has
  // been renamed since, and opening it runs a full open with `flags` (O_CLOEXEC added by open_at).
  const std::string self = fmt::format("/proc/self/fd/{}", named.get());
  return open_at(AT_FDCWD, self.c_str(), flags);
}

Result<struct stat> status(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error());
  return st;
}

namespace {

// follow passes no flag, so fstatat and statx follow a final link; no_follow passes
// AT_SYMLINK_NOFOLLOW.
int at_flags(Links links) { return links == Links::follow ? 0 : AT_SYMLINK_NOFOLLOW; }

}  // namespace

Result<struct stat> status_at(int folder, const char* path, Links links) {
  struct stat st {};
  if (::fstatat(folder, path, &st, at_flags(links)) != 0) return std::unexpected(last_os_error());
  return st;
}

Result<struct statx> extended_status(const char* path, Links links) {
  struct statx sx {};
  // Asks for the basic fields plus birth time; the kernel clears STATX_BTIME in stx_mask where the
  // file system keeps none, so callers check it before reading stx_btime.
  if (::statx(AT_FDCWD, path, at_flags(links), STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return std::unexpected(last_os_error());
  return sx;
}

Result<void> check_access(const char* path, int mode) {
  if (::access(path, mode) != 0) return std::unexpected(last_os_error());
  return {};
}

Result<void> unlink(const char* path) {
  if (::unlink(path) != 0) return std::unexpected(last_os_error());
  return {};
}

Result<void> rename(const char* from, const char* to) {
  if (::rename(from, to) != 0) return std::unexpected(last_os_error());
  return {};
}

// A signal before any byte arrives restarts the read; 0 is passed up unchanged as the end.
Result<std::size_t> read_some(int fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

// For a 10-byte buffer, reads of 4 then 6 fill it and give 10; reads of 4 then 0 stop at the end
// and give 4. An error after some bytes drops the count.
Result<std::size_t> read_full(int fd, std::span<char> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    auto n = read_some(fd, buffer.subspan(got));
    if (!n) return std::unexpected(std::move(n).error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// Each pread starts at offset plus what is already held: offset 100 with an 8-byte buffer and a
// first read of 5 next asks for 3 bytes at 105. The file position never moves.
Result<std::size_t> read_at(int fd, std::uint64_t offset, std::span<char> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = ::pread(fd, buffer.data() + got, buffer.size() - got, off_t(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Result<void> set_mode(int fd, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return std::unexpected(last_os_error());
  return {};
}

Result<void> truncate(int fd, off_t size) {
  int result;
  do {
    result = ::ftruncate(fd, size);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return std::unexpected(last_os_error());
  return {};
}

// A short write drops only the bytes it took: of 10 bytes, a write of 6 leaves 4 for the next
// call.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> sync(int fd) {
  int synced;
  do {
    synced = ::fsync(fd);
  } while (synced != 0 && errno == EINTR);
  if (synced != 0) return std::unexpected(last_os_error());
  return {};
}

// The descriptor is released before close(2) so UniqueFd's destructor cannot close the same number
// again; an empty handle needs nothing.
Result<void> close(UniqueFd fd) {
  if (!fd) return {};
  if (::close(fd.release()) != 0 && errno != EINTR) return std::unexpected(last_os_error());
  return {};
}

Result<void> sync_and_close(UniqueFd fd) {
  // When sync fails, `fd` is still owned here and its destructor closes it without a report, so
  // only the sync error is returned.
  if (auto synced = sync(fd.get()); !synced) return synced;
  return close(std::move(fd));
}

namespace {

// A listing's d_type as the file type its mode bits would give.
FileType listed_type(unsigned char type) {
  // DTTOIF moves the listing's type into a mode's type bits so type_of classifies it as it would a
  // stat; DT_UNKNOWN is kept apart so that type_of later asks the file itself.
  return type == DT_UNKNOWN ? FileType::unknown : type_of(DTTOIF(type));
}

}  // namespace

Result<FolderReader> FolderReader::open(int folder, const char* path) {
  auto opened = open_at(folder, path, O_RDONLY | O_DIRECTORY);
  if (!opened) return std::unexpected(std::move(opened).error());
  // If fdopendir fails, `opened` still owns the descriptor and closes it on return; after success
  // closedir closes it, hence the release.
  DIR* stream = ::fdopendir(opened->get());
  if (stream == nullptr) return std::unexpected(last_os_error());
  (void)opened->release();  // the stream owns it now
  return FolderReader(stream);
}

// The moved-from reader keeps no stream, so its destructor closes nothing and its next() gives
// none.
FolderReader::FolderReader(FolderReader&& other) noexcept
    : stream_(std::exchange(other.stream_, nullptr)), failed_(other.failed_) {}

// This reader's own stream is closed before it takes over the other's.
FolderReader& FolderReader::operator=(FolderReader&& other) noexcept {
  if (this != &other) {
    if (stream_ != nullptr) ::closedir(stream_);
    stream_ = std::exchange(other.stream_, nullptr);
    failed_ = other.failed_;
  }
  return *this;
}

FolderReader::~FolderReader() {
  if (stream_ != nullptr) ::closedir(stream_);
}

// A reader that was moved from has no stream, and so no descriptor.
int FolderReader::fd() const { return stream_ != nullptr ? ::dirfd(stream_) : -1; }

std::optional<ListedName> FolderReader::next() {
  if (stream_ == nullptr) return std::nullopt;
  for (;;) {
    // readdir(3) gives none both at the end and on an error; only an error sets errno.
    errno = 0;
    const dirent* entry = ::readdir(stream_);
    if (entry == nullptr) {
      // Set at every end, so it tells only about the latest time the listing ran out.
      failed_ = errno != 0;
      return std::nullopt;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    return ListedName{name, listed_type(entry->d_type)};
  }
}

FileType FolderReader::type_of(const ListedName& entry) const {
  // When the stat fails, for example because the entry was removed after the listing, the type
  // falls back to unknown.
  if (entry.type != FileType::unknown) return entry.type;
  // The name's own NUL follows it in the listing's buffer.
  auto st = status_at(fd(), entry.name.data(), Links::no_follow);
  return st ? sys::type_of(st->st_mode) : FileType::unknown;
}

Result<void> random_bytes(std::span<std::byte> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    // Flags 0 blocks until the source is seeded; a large request may come back short, and the loop
    // asks for the rest.
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace support::sys
