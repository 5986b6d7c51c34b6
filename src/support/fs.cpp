#include "support/fs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <span>

#include "support/text.h"
#include "support/uuid.h"

namespace support::fs {

namespace {

FileInfo info_of(const struct stat& st) {
  FileInfo info;
  info.type = sys::type_of(st.st_mode);
  info.size = std::uint64_t(st.st_size);
  info.mode = st.st_mode & 07777;
  info.modified = st.st_mtim.tv_sec;
  return info;
}

}  // namespace

Result<FileInfo> metadata(const std::filesystem::path& path, Links links) {
  auto sx = sys::extended_status(path.c_str(), links);
  if (sx) {
    FileInfo info;
    info.type = sys::type_of(sx->stx_mode);
    info.size = sx->stx_size;
    info.mode = sx->stx_mode & 07777;
    info.modified = sx->stx_mtime.tv_sec;
    if (sx->stx_mask & STATX_BTIME) info.created = sx->stx_btime.tv_sec;
    return info;
  }
  if (sx.error().errnum != ENOSYS) return std::unexpected(std::move(sx).error());
  // Kernels without statx: the same answer without a birth time.
  auto st = sys::status_at(AT_FDCWD, path.c_str(), links);
  if (!st) return std::unexpected(std::move(st).error());
  return info_of(*st);
}

Result<FileInfo> metadata_at(int folder, const char* name, Links links) {
  auto st = sys::status_at(folder, name, links);
  if (!st) return std::unexpected(std::move(st).error());
  return info_of(*st);
}

namespace {

constexpr int read_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

}  // namespace

Result<OpenFile> open_for_reading(const std::filesystem::path& path) {
  auto fd = sys::open_at(AT_FDCWD, path.c_str(), read_flags);
  if (!fd) return std::unexpected(std::move(fd).error());
  auto st = sys::status(fd->get());
  if (!st) return std::unexpected(std::move(st).error());
  return OpenFile{.fd = std::move(*fd), .info = info_of(*st)};
}

Result<NamedFile> look_up(const std::filesystem::path& path) {
  auto named = sys::open_name(path.c_str());
  if (!named) return std::unexpected(std::move(named).error());
  auto st = sys::status(named->get());
  if (!st) return std::unexpected(std::move(st).error());
  return NamedFile{.fd = std::move(*named), .info = info_of(*st)};
}

Result<OpenFile> open_for_reading(const NamedFile& named) {
  auto fd = sys::reopen(named.fd, read_flags);
  if (!fd) return std::unexpected(std::move(fd).error());
  return OpenFile{.fd = std::move(*fd), .info = named.info};
}

Result<std::string> read_up_to(int fd, std::size_t limit, std::uint64_t size_hint) {
  std::string out;
  // One byte past the hint, so that reading a file of the size reported needs no reallocation
  // for the read that finds its end.
  out.reserve(std::size_t(std::min<std::uint64_t>(size_hint, limit) + 1));
  char buffer[65536];
  while (out.size() <= limit) {
    const std::size_t wanted = std::min(sizeof buffer, limit + 1 - out.size());
    auto n = sys::read_some(fd, std::span(buffer, wanted));
    if (!n) return std::unexpected(std::move(n).error());
    if (*n == 0) break;
    out.append(buffer, *n);
  }
  return out;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  auto file = sys::open_at(AT_FDCWD, path.c_str(), O_RDONLY);
  if (!file) return std::unexpected(std::move(file).error());
  return read_up_to(file->get(), std::numeric_limits<std::size_t>::max() - 1);
}

namespace {

Result<void> refuse_unless_regular(const std::filesystem::path& path, const struct stat& st,
                                   NamePath name) {
  const FileType type = sys::type_of(st.st_mode);
  if (type == FileType::regular) return {};
  if (name == NamePath::no) return fail("not a regular file ({})", type_name(type));
  return fail("not a regular file: {} ({})", path_text(path), type_name(type));
}

}  // namespace

Result<sys::UniqueFd> open_regular_for_writing(const std::filesystem::path& path, NamePath name) {
  auto named = sys::open_name(path.c_str());
  if (named) {
    auto st = sys::status(named->get());
    if (!st) return std::unexpected(std::move(st).error());
    // A folder goes on to the open, which fails with the system's text.
    if (!S_ISDIR(st->st_mode)) {
      if (auto regular = refuse_unless_regular(path, *st, name); !regular)
        return std::unexpected(std::move(regular).error());
    }
    return sys::reopen(*named, O_WRONLY);
  }
  if (!named.error().not_found()) return std::unexpected(std::move(named).error());
  // Nothing there yet, or a link to nothing: create it. Should a FIFO be made at the name in
  // the meantime, O_NONBLOCK makes this open return at once instead of waiting for a reader.
  auto file = sys::open_at(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY);
  if (!file) return std::unexpected(std::move(file).error());
  auto st = sys::status(file->get());
  if (!st) return std::unexpected(std::move(st).error());
  if (auto regular = refuse_unless_regular(path, *st, name); !regular)
    return std::unexpected(std::move(regular).error());
  return file;
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  auto file = open_regular_for_writing(path, NamePath::yes);
  if (!file) return std::unexpected(std::move(file).error());
  if (auto truncated = sys::truncate(file->get(), 0); !truncated) return truncated;
  if (auto written = sys::write_all(file->get(), bytes); !written) return written;
  // close(2) can report a failed write-back (NFS, quota); a writer must hear about it.
  return sys::close(std::move(*file));
}

namespace {

// Where a write of `path` lands: the end of its chain of symbolic links (a relative link read
// from the link's own folder), or `path` itself when it is none. A chain too long, like the
// system's own limit, is left for the rename to report.
std::filesystem::path link_target(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(at, ec)) || ec) return at;
    std::filesystem::path next = std::filesystem::read_symlink(at, ec);
    if (ec) return at;
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return path;
}

}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& link, std::string_view bytes,
                               AtomicWrite options) {
  const std::filesystem::path path = link_target(link);
  const std::filesystem::path temp =
      path.parent_path() / ("." + path.filename().string() + ".tmp-" + uuid_v4().substr(0, 8));
  std::optional<mode_t> mode;
  if (options.existing == ExistingMode::replaced) {
    mode = options.mode;
  } else if (auto existing = sys::status_at(AT_FDCWD, path.c_str(), Links::follow);
             existing && S_ISREG(existing->st_mode)) {
    mode = existing->st_mode & 07777;
  }
  {
    auto file = sys::open_at(AT_FDCWD, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, options.mode);
    if (!file) return std::unexpected(std::move(file).error());
    auto written = mode ? sys::set_mode(file->get(), *mode) : Result<void>();
    if (written) written = sys::write_all(file->get(), bytes);
    if (written) written = sys::sync(file->get());
    if (!written) {
      (void)sys::unlink(temp.c_str());
      return written;
    }
  }
  if (auto renamed = sys::rename(temp.c_str(), path.c_str()); !renamed) {
    (void)sys::unlink(temp.c_str());
    return renamed;
  }
  std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  // Best effort: the rename itself has happened.
  if (auto dir = sys::open_at(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY))
    (void)sys::sync(dir->get());
  return {};
}

namespace {

// The name write_file_atomic gives its temporary file: "." + name + ".tmp-" + 8 hex digits.
bool is_temp_name_of(std::string_view candidate, std::string_view name) {
  const std::string prefix = "." + std::string(name) + ".tmp-";
  if (candidate.size() != prefix.size() + 8 || !candidate.starts_with(prefix)) return false;
  for (char c : candidate.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::size_t remove_unfinished_writes(const std::filesystem::path& link) {
  const std::filesystem::path path = link_target(link);  // where the writes put them
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  const std::string name = path.filename().string();
  std::size_t removed = 0;
  auto reader = sys::FolderReader::open(AT_FDCWD, folder.c_str());
  if (!reader) return removed;
  while (auto entry = reader->next()) {
    if (!is_temp_name_of(entry->name, name)) continue;
    if (reader->type_of(*entry) != FileType::regular) continue;  // the entry itself, not a link's
    if (sys::unlink((folder / std::string(entry->name)).c_str())) ++removed;
  }
  return removed;
}

Result<void> create_dirs(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  return {};
}

bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::string path_text(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

}  // namespace support::fs
