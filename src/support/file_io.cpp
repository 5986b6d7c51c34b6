#include "support/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "support/fs.h"
#include "support/sys/fd.h"
#include "support/sys/file.h"

namespace support::fs {

namespace {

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

FileInfo info_of(const struct stat& st) {
  FileInfo info;
  info.type = type_of(st.st_mode);
  info.size = std::uint64_t(st.st_size);
  info.mode = st.st_mode & 07777;
  info.modified = st.st_mtim.tv_sec;
  return info;
}

}  // namespace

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
      break;
  }
  return "special file";
}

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
  const int result =
      links == Links::follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (result != 0) return fail_with(last_os_error());
  return info_of(st);
}

constexpr int read_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

Result<OpenFile> open_for_reading(const std::filesystem::path& path) {
  sys::UniqueFd fd = SUPPORT_TRY(sys::open_file(path.c_str(), read_flags));
  const struct stat st = SUPPORT_TRY(sys::status(fd.get()));
  return OpenFile{.fd = std::move(fd), .info = info_of(st)};
}

Result<NamedFile> look_up(const std::filesystem::path& path) {
  sys::UniqueFd named = SUPPORT_TRY(sys::open_name(path.c_str()));
  const struct stat st = SUPPORT_TRY(sys::status(named.get()));
  return NamedFile{.fd = std::move(named), .info = info_of(st)};
}

Result<OpenFile> open_for_reading(const NamedFile& named) {
  sys::UniqueFd fd = SUPPORT_TRY(sys::reopen(named.fd, read_flags));
  return OpenFile{.fd = std::move(fd), .info = named.info};
}

Result<std::string> read_up_to(int fd, std::size_t limit, std::uint64_t size_hint) {
  std::string out;
  // One byte past the hint, so that reading a file of the size reported needs no reallocation
  // for the read that finds its end.
  out.reserve(std::size_t(std::min<std::uint64_t>(size_hint, limit) + 1));
  char buffer[65536];
  while (out.size() <= limit) {
    const std::size_t wanted = std::min(sizeof buffer, limit + 1 - out.size());
    const std::size_t n = SUPPORT_TRY(sys::read_some(fd, std::span(buffer, wanted)));
    if (n == 0) break;
    out.append(buffer, n);
  }
  return out;
}

namespace {

Result<void> refuse_unless_regular(const std::filesystem::path& path, const struct stat& st) {
  const FileType type = type_of(st.st_mode);
  if (type == FileType::regular) return {};
  return fail("not a regular file: {} ({})", path_text(path), type_name(type));
}

// The regular file at `path`, opened for writing and not yet truncated.
Result<sys::UniqueFd> open_regular_for_writing(const std::filesystem::path& path) {
  auto named = sys::open_name(path.c_str());
  if (named) {
    const struct stat st = SUPPORT_TRY(sys::status(named->get()));
    // A folder goes on to the open, which fails with the system's text.
    if (!S_ISDIR(st.st_mode)) SUPPORT_TRY(refuse_unless_regular(path, st));
    return sys::reopen(*named, O_WRONLY);
  }
  if (!named.error().not_found()) return fail_with(std::move(named).error());
  // Nothing there yet, or a link to nothing: create it. Should a FIFO be made at the name in
  // the meantime, O_NONBLOCK makes this open return at once instead of waiting for a reader.
  sys::UniqueFd file =
      SUPPORT_TRY(sys::open_file(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY, 0666));
  SUPPORT_TRY(refuse_unless_regular(path, SUPPORT_TRY(sys::status(file.get()))));
  return file;
}

}  // namespace

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  sys::UniqueFd file = SUPPORT_TRY(open_regular_for_writing(path));
  SUPPORT_TRY(sys::truncate(file.get(), 0));
  SUPPORT_TRY(sys::write_all(file.get(), bytes));
  // close(2) can report a failed write-back (NFS, quota); a writer must hear about it.
  return sys::close(std::move(file));
}

}  // namespace support::fs
