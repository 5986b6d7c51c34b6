#pragma once
// The file access the rest of the code shares: metadata (with the birth time where the file
// system keeps one), a reader that never waits on a FIFO or device and never reads past a limit,
// a writer that replaces a file's content in place, and one that replaces a whole file so that a
// reader never sees it half written.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"
#include "support/sys/fd.h"
#include "support/sys/file.h"

namespace support::fs {

using sys::FileType;
using sys::Links;
using sys::type_name;

/// What the system reports about a path. Times are whole seconds since 1970-01-01 UTC, rounded
/// down (negative before 1970).
struct FileInfo {
  FileType type = FileType::other;
  std::uint64_t size = 0;
  mode_t mode = 0;  // permission bits
  std::int64_t modified = 0;
  std::optional<std::int64_t> created;  // none when the file system does not record it
};

/// The metadata of `path`. Errors carry the system's text.
[[nodiscard]] Result<FileInfo> metadata(const std::filesystem::path& path,
                                        Links links = Links::follow);

/// The metadata of `name` relative to the open folder `folder` (a FolderReader's fd(), say), as
/// one fstatat(2) gives it: no walk of the path from its start, and no birth time (`created` is
/// none).
[[nodiscard]] Result<FileInfo> metadata_at(int folder, const char* name,
                                           Links links = Links::follow);

/// A file opened for reading, with the metadata of the open file itself (not of its name, which
/// may have been replaced since it was looked at).
struct OpenFile {
  sys::UniqueFd fd;
  FileInfo info;
};

/// Opens `path` (links followed) for reading without waiting: O_NONBLOCK makes the open of a
/// FIFO without a writer, or of a device that waits for a line, return at once instead of
/// holding the calling thread; O_NOCTTY keeps a terminal from becoming this process's. Whether
/// to read is the caller's decision, from `info`.
[[nodiscard]] Result<OpenFile> open_for_reading(const std::filesystem::path& path);

/// What a name leads to (links followed), held by a descriptor that serves no read (O_PATH):
/// looking opens nothing, so a device's own open never runs and a socket is described instead of
/// failing to open. Errors carry the system's text and number, as metadata's.
struct NamedFile {
  sys::UniqueFd fd;
  FileInfo info;
};
[[nodiscard]] Result<NamedFile> look_up(const std::filesystem::path& path);

/// Opens the very file `named` holds for reading, as open_for_reading does, even if its name has
/// been replaced since it was looked up. Meant for a regular file or a folder.
[[nodiscard]] Result<OpenFile> open_for_reading(const NamedFile& named);

/// Reads `fd` to its end, but never more than `limit` + 1 bytes: a result longer than `limit`
/// means there is more, and nothing past that byte was read. `size_hint` (the file's size as
/// reported, 0 when unknown) only saves reallocations. Errors carry the system's text.
[[nodiscard]] Result<std::string> read_up_to(int fd, std::size_t limit,
                                             std::uint64_t size_hint = 0);

/// Whether a refusal names the path: "not a regular file: {path} ({kind})", or only the kind,
/// "not a regular file ({kind})", for a caller whose message names it already.
enum class NamePath { no, yes };

/// The regular file at `path` (links followed) opened for writing, not truncated; created (mode
/// 0666 less the umask) when nothing is there. Anything else is refused as "not a regular file"
/// before anything is opened for writing, so no FIFO waits for a reader and no driver's open
/// runs; the descriptor is of the very file that was judged. A folder is refused with the
/// system's text. Nothing here waits on another process.
[[nodiscard]] Result<sys::UniqueFd> open_regular_for_writing(const std::filesystem::path& path,
                                                             NamePath name);

/// Writes `bytes` as the whole content of the regular file at `path` (links followed), creating
/// it (mode 0666 less the umask) or truncating it. Anything else already there is refused with
/// "not a regular file: {path} ({kind})" and left as it was: a FIFO would hold the calling thread
/// until a reader came, and a device's content is not a file's to replace. What the name leads
/// to is judged before anything is opened for writing, and the write goes to that very file, so
/// no driver's open runs. A folder is refused with the system's text, as other errors are.
/// Nothing here waits on another process. For a file that a reader must never see half
/// written, use write_file_atomic.
[[nodiscard]] Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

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
