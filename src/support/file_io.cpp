#include "support/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/sys/fd.h"

namespace support::fs {

namespace {

FileType type_of(mode_t mode) {
  if (S_ISREG(mode)) return FileType::regular;
  if (S_ISDIR(mode)) return FileType::directory;
  if (S_ISLNK(mode)) return FileType::symlink;
  return FileType::other;
}

}  // namespace

Result<FileInfo> metadata(const std::filesystem::path& path, Links links) {
  const int flags = links == Links::follow ? 0 : AT_SYMLINK_NOFOLLOW;
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
    FileInfo info;
    info.type = type_of(sx.stx_mode);
    info.size = sx.stx_size;
    info.mode = sx.stx_mode & 07777;
    info.modified = sx.stx_mtime.tv_sec;
    if (sx.stx_mask & STATX_BTIME) info.created = sx.stx_btime.tv_sec;
    return info;
  }
  if (errno != ENOSYS) return fail_with(last_os_error());
  // Kernels without statx: the same answer without a birth time.
  struct stat st {};
  const int result = links == Links::follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (result != 0) return fail_with(last_os_error());
  FileInfo info;
  info.type = type_of(st.st_mode);
  info.size = std::uint64_t(st.st_size);
  info.mode = st.st_mode & 07777;
  info.modified = st.st_mtim.tv_sec;
  return info;
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  auto file = sys::open_file(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!file) return fail_with(file.error());
  while (!bytes.empty()) {
    ssize_t n = ::write(file->get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_with(last_os_error());
    }
    bytes.remove_prefix(std::size_t(n));
  }
  // close(2) can report a failed write-back (NFS, quota); a writer must hear about it.
  if (::close(file->release()) != 0) return fail_with(last_os_error());
  return {};
}

}  // namespace support::fs
