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

struct AtomicWrite {
  mode_t mode = 0644;
};

/// Replaces `path` with `bytes` so that a reader sees the old content or the new, never a part:
/// a temporary file beside it (created with `mode`), fsync, rename, fsync of the folder.
/// The parent folder must exist. Errors carry the system's text unchanged.
[[nodiscard]] Result<void> write_file_atomic(const std::filesystem::path& path,
                                             std::string_view bytes, AtomicWrite options = {});

/// Removes the temporary files that write_file_atomic leaves beside `path` when the process is
/// killed before its rename. Only for a caller that knows no write of `path` can be under way,
/// in this process or another. Returns how many were removed; errors are ignored.
std::size_t remove_unfinished_writes(const std::filesystem::path& path);

/// Whether anything exists at `path`; a check that fails counts as nothing there.
[[nodiscard]] bool entry_exists(const std::filesystem::path& path);

/// The path as UTF-8 text for replies and logs; bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

/// Creates the folder and every missing level above it.
[[nodiscard]] Result<void> create_dirs(const std::filesystem::path& path);

}  // namespace support::fs
