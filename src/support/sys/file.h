#pragma once
// The file system calls of the bridge, each wrapped once: reads and writes that retry an
// interrupted call, syncing and closing that report what they find, folder listings and the
// kernel's random source. Errors are os errors (ErrorKind::os, with errnum) whose message is
// the system's text.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "support/sys/fd.h"

namespace support::sys {

/// Opens `path` relative to the folder `folder` (AT_FDCWD for the working folder, ignored for an
/// absolute path) close-on-exec; `flags` as for openat(2), O_CLOEXEC is added.
[[nodiscard]] Result<UniqueFd> open_at(int folder, const char* path, int flags, int mode = 0666);

/// Opens what `path` names (links followed) without opening the file itself: no driver's open
/// runs, a FIFO waits for nobody, and a socket can be looked at too. The descriptor serves
/// status() and reopen(), not reads.
[[nodiscard]] Result<UniqueFd> open_name(const char* path);

/// Opens the very file that `named` (from open_name) stands for with `flags`, with the
/// permission checks of an ordinary open. Needs /proc.
[[nodiscard]] Result<UniqueFd> reopen(const UniqueFd& named, int flags);

/// fstat(2) of an open descriptor.
[[nodiscard]] Result<struct stat> status(int fd);

/// One read(2) into `buffer`: how many bytes arrived, 0 at the end.
[[nodiscard]] Result<std::size_t> read_some(int fd, std::span<char> buffer);

/// Reads until `buffer` is full or the end comes: how many bytes it holds.
[[nodiscard]] Result<std::size_t> read_full(int fd, std::span<char> buffer);

/// Reads from `offset` on (pread(2), the file position untouched) until `buffer` is full or the
/// end comes: how many bytes it holds.
[[nodiscard]] Result<std::size_t> read_at(int fd, std::uint64_t offset, std::span<char> buffer);

/// ftruncate(2): the open file's size becomes `size`.
[[nodiscard]] Result<void> truncate(int fd, off_t size);

/// fchmod(2): the open file's permission bits become `mode`, whatever the umask.
[[nodiscard]] Result<void> set_mode(int fd, mode_t mode);

/// Writes all of `bytes`, however many write(2) calls that takes.
[[nodiscard]] Result<void> write_all(int fd, std::string_view bytes);

/// fsync(2): the file's content and metadata are on storage when this returns.
[[nodiscard]] Result<void> sync(int fd);

/// Closes `fd` and reports what close(2) says: on some file systems (NFS, a full quota) a failed
/// write-back is only reported here. An interrupted close has closed the descriptor all the
/// same on Linux, so it counts as done.
[[nodiscard]] Result<void> close(UniqueFd fd);

/// sync, then close: the bytes written are on storage and every error on the way is reported.
[[nodiscard]] Result<void> sync_and_close(UniqueFd fd);

enum class EntryType { regular, directory, other };

struct DirEntry {
  std::string name;
  EntryType type = EntryType::other;  // of the entry itself: links are not followed
};

/// The entries of the folder at `path`, "." and ".." left out, in the order the system gives
/// them. A read error part way ends the listing with what was read.
[[nodiscard]] Result<std::vector<DirEntry>> list_dir(const char* path);

/// Fills `out` from the kernel's random source (getrandom(2)), waiting for it to be seeded.
[[nodiscard]] Result<void> random_bytes(std::span<std::byte> out);

}  // namespace support::sys
