#pragma once
// Plain file access: metadata (with the birth time where the file system keeps one) and a
// writer that replaces a file's content in place. For files that a reader must never see half
// written, use fs::write_file_atomic instead.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "support/result.h"

namespace support::fs {

enum class FileType { regular, directory, symlink, other };

/// What the system reports about a path. Times are whole seconds since 1970-01-01 UTC, rounded
/// down (negative before 1970).
struct FileInfo {
  FileType type = FileType::other;
  std::uint64_t size = 0;
  mode_t mode = 0;  // permission bits
  std::int64_t modified = 0;
  std::optional<std::int64_t> created;  // none when the file system does not record it
};

enum class Links { follow, no_follow };

/// The metadata of `path`. Errors carry the system's text.
[[nodiscard]] Result<FileInfo> metadata(const std::filesystem::path& path, Links links = Links::follow);

/// Writes `bytes` as the whole content of `path`, creating it (mode 0666 less the umask) or
/// truncating it. Errors carry the system's text.
[[nodiscard]] Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace support::fs
