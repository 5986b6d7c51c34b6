#include "support/sys/file.h"

#include <sys/stat.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

namespace support::sys {

Result<UniqueFd> open_at(int folder, const char* path, int flags, int mode) {
  int fd;
  do {
    fd = ::openat(folder, path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_with(last_os_error());
  return UniqueFd(fd);
}

Result<UniqueFd> open_name(const char* path) { return open_at(AT_FDCWD, path, O_PATH); }

Result<UniqueFd> reopen(const UniqueFd& named, int flags) {
  const std::string self = fmt::format("/proc/self/fd/{}", named.get());
  return open_at(AT_FDCWD, self.c_str(), flags);
}

Result<struct stat> status(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_with(last_os_error());
  return st;
}

Result<std::size_t> read_some(int fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail_with(last_os_error());
  }
}

Result<std::size_t> read_full(int fd, std::span<char> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    auto n = read_some(fd, buffer.subspan(got));
    if (!n) return fail_with(std::move(n.error()));
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

Result<std::size_t> read_at(int fd, std::uint64_t offset, std::span<char> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = ::pread(fd, buffer.data() + got, buffer.size() - got, off_t(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_with(last_os_error());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Result<void> set_mode(int fd, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return fail_with(last_os_error());
  return {};
}

Result<void> truncate(int fd, off_t size) {
  int result;
  do {
    result = ::ftruncate(fd, size);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return fail_with(last_os_error());
  return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_with(last_os_error());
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
  if (synced != 0) return fail_with(last_os_error());
  return {};
}

Result<void> close(UniqueFd fd) {
  if (!fd) return {};
  if (::close(fd.release()) != 0 && errno != EINTR) return fail_with(last_os_error());
  return {};
}

Result<void> sync_and_close(UniqueFd fd) {
  if (auto synced = sync(fd.get()); !synced) return synced;
  return close(std::move(fd));
}

namespace {

EntryType type_of(unsigned char d_type, DIR* stream, const char* name) {
  if (d_type == DT_UNKNOWN) {
    // Some file systems leave the type out of the listing; ask for the entry itself.
    struct stat info;
    if (::fstatat(::dirfd(stream), name, &info, AT_SYMLINK_NOFOLLOW) != 0) return EntryType::other;
    return S_ISDIR(info.st_mode)   ? EntryType::directory
           : S_ISREG(info.st_mode) ? EntryType::regular
                                   : EntryType::other;
  }
  return d_type == DT_DIR   ? EntryType::directory
         : d_type == DT_REG ? EntryType::regular
                            : EntryType::other;
}

}  // namespace

Result<std::vector<DirEntry>> list_dir(const char* path) {
  auto folder = open_at(AT_FDCWD, path, O_RDONLY | O_DIRECTORY);
  if (!folder) return fail_with(std::move(folder.error()));
  DIR* stream = ::fdopendir(folder->get());
  if (stream == nullptr) return fail_with(last_os_error());
  (void)folder->release();  // the stream owns it now
  std::vector<DirEntry> entries;
  while (dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(DirEntry{std::string(name), type_of(entry->d_type, stream, entry->d_name)});
  }
  ::closedir(stream);
  return entries;
}

Result<void> random_bytes(std::span<std::byte> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_with(last_os_error());
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace support::sys
