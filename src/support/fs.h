#pragma once
// File helpers that the rest of the code shares.

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "support/result.h"

namespace support::fs {

/// Reads a whole file. Errors carry the system's text.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

/// What the permission bits of a file that write_file_atomic replaces become.
enum class ExistingMode {
  kept,     // the file's own: a file the user made 0640 stays 0640
  replaced  // `mode` (less nothing), for a file whose bits are part of its safety
};

struct AtomicWrite {
  mode_t mode = 0644;  // for a new file (less the umask)
  ExistingMode existing = ExistingMode::kept;
};

/// Replaces `path` with `bytes` so that a reader sees the old content or the new, never a part:
/// a temporary file beside it, fsync, rename, fsync of the folder. A symbolic link at `path` is
/// written through: the file it leads to is replaced, and the link stays. The parent folder
/// must exist. Errors carry the system's text unchanged.
[[nodiscard]] Result<void> write_file_atomic(const std::filesystem::path& path,
                                             std::string_view bytes, AtomicWrite options = {});

/// Removes the temporary files that write_file_atomic leaves beside `path` (or the file its link
/// leads to) when the process is killed before its rename. Only for a caller that knows no write
/// of `path` can be under way, in this process or another. Returns how many were removed;
/// errors are ignored.
std::size_t remove_unfinished_writes(const std::filesystem::path& path);

/// Whether anything exists at `path`; a check that fails counts as nothing there.
[[nodiscard]] bool entry_exists(const std::filesystem::path& path);

/// The path as UTF-8 text for replies and logs; bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

/// Creates the folder and every missing level above it.
[[nodiscard]] Result<void> create_dirs(const std::filesystem::path& path);

}  // namespace support::fs
