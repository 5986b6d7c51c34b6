#include "support/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <optional>

#include "support/file_io.h"
#include "support/sys/fd.h"
#include "support/sys/file.h"
#include "support/text.h"
#include "support/uuid.h"

namespace support::fs {

Result<std::string> read_file(const std::filesystem::path& path) {
  sys::UniqueFd file = SUPPORT_TRY(sys::open_file(path.c_str(), O_RDONLY));
  return read_up_to(file.get(), std::numeric_limits<std::size_t>::max() - 1);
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
  } else if (struct stat existing{};
             ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    mode = existing.st_mode & 07777;
  }
  {
    sys::UniqueFd file =
        SUPPORT_TRY(sys::open_file(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, options.mode));
    auto written = mode ? sys::set_mode(file.get(), *mode) : Result<void>();
    if (written) written = sys::write_all(file.get(), bytes);
    if (written) written = sys::sync(file.get());
    if (!written) {
      ::unlink(temp.c_str());
      return written;
    }
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Error error = last_os_error();
    ::unlink(temp.c_str());
    return fail_with(error);
  }
  std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  // Best effort: the rename itself has happened.
  if (auto dir = sys::open_file(folder.c_str(), O_RDONLY | O_DIRECTORY))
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
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!is_temp_name_of(it->path().filename().string(), name)) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

Result<void> create_dirs(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail_with(os_error(ec.value()));
  return {};
}

bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::string path_text(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

}  // namespace support::fs
