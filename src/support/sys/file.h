#pragma once
// The file system calls of the bridge, each wrapped once: opening, looking at and naming files,
// reads and writes that retry an interrupted call, syncing and closing that report what they
// find, folder listings and the kernel's random source. Errors are os errors (ErrorKind::os, with
// errnum) whose message is the system's text.

#include <dirent.h>
#include <sys/stat.h>  // IWYU pragma: keep (struct stat and struct statx in the interface)

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "support/result.h"
#include "support/sys/fd.h"

namespace support::sys {

/// What a file is. `unknown` only comes from a folder listing on a file system that leaves the
/// type out of it (FolderReader::type_of then asks the file itself).
enum class FileType {
  regular,
  directory,
  symlink,
  char_device,
  block_device,
  fifo,
  socket,
  other,
  unknown
};

/// The type that a stat mode gives.
[[nodiscard]] FileType type_of(mode_t mode);

/// The type in words for messages: "regular file", "directory", "character device", "FIFO" ...
[[nodiscard]] std::string_view type_name(FileType type);

/// Whether a call on a path that names a symbolic link is about the link or what it leads to.
enum class Links { follow, no_follow };

/// Opens `path` relative to the folder `folder` (AT_FDCWD for the working folder, ignored for an
/// absolute path) close-on-exec; `flags` as for openat(2), O_CLOEXEC is added.
[[nodiscard]] Result<UniqueFd> open_at(int folder, const char* path, int flags, mode_t mode = 0666);

/// Opens what `path` names (links followed) without opening the file itself: no driver's open
/// runs, a FIFO waits for nobody, and a socket can be looked at too. The descriptor serves
/// status() and reopen(), not reads.
[[nodiscard]] Result<UniqueFd> open_name(const char* path);

/// Opens the very file that `named` (from open_name) stands for with `flags`, with the
/// permission checks of an ordinary open. Needs /proc.
[[nodiscard]] Result<UniqueFd> reopen(const UniqueFd& named, int flags);

/// fstat(2) of an open descriptor.
[[nodiscard]] Result<struct stat> status(int fd);

/// fstatat(2) of `path` relative to the open folder `folder` (AT_FDCWD for the working folder).
[[nodiscard]] Result<struct stat> status_at(int folder, const char* path, Links links);

/// statx(2) of `path`, as status_at but with the birth time where the file system keeps one
/// (STATX_BTIME in stx_mask). ENOSYS on a kernel without it.
[[nodiscard]] Result<struct statx> extended_status(const char* path, Links links);

/// access(2): whether this process may use `path` (links followed) as `mode` asks (R_OK, X_OK ...).
[[nodiscard]] Result<void> check_access(const char* path, int mode);

/// unlink(2): removes the name `path` (a link itself, not what it leads to).
[[nodiscard]] Result<void> unlink(const char* path);

/// rename(2): `from` takes the name `to`, replacing what was there in one step.
[[nodiscard]] Result<void> rename(const char* from, const char* to);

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

/// An entry of a folder listing: its name (valid until the reader's next call of next()) and its
/// type as the listing gives it, links not followed.
struct ListedName {
  std::string_view name;
  FileType type = FileType::unknown;
};

/// Reads the entries of an open folder, "." and ".." left out, in the order the system gives
/// them: the one way the bridge lists a folder. readdir(3) reads many entries per system call
/// into the stream's buffer and hands out each in place, so there is no allocation per name and
/// no stat per entry where the file system gives the type in the listing. A read that fails part
/// way ends the listing, and failed() then says so.
class FolderReader {
 public:
  /// Opens the folder `path` relative to the open folder `folder` (AT_FDCWD for the working
  /// folder).
  [[nodiscard]] static Result<FolderReader> open(int folder, const char* path);

  FolderReader(FolderReader&& other) noexcept;
  FolderReader& operator=(FolderReader&& other) noexcept;
  FolderReader(const FolderReader&) = delete;
  FolderReader& operator=(const FolderReader&) = delete;
  ~FolderReader();

  /// The folder's own descriptor, for calls relative to it (open_at, status_at); the reader owns
  /// it. -1 for a reader whose folder was moved to another.
  [[nodiscard]] int fd() const;

  /// The next entry, or none at the end (at once for a reader whose folder was moved away).
  [[nodiscard]] std::optional<ListedName> next();

  /// Whether the listing ended because a read failed rather than at its end: the entries given
  /// so far are then not all there are.
  [[nodiscard]] bool failed() const { return failed_; }

  /// The entry's type: the listing's, or where it left the type out the entry's own (links not
  /// followed); `unknown` if that cannot be read either.
  [[nodiscard]] FileType type_of(const ListedName& entry) const;

 private:
  explicit FolderReader(DIR* stream) : stream_(stream) {}
  DIR* stream_;
  bool failed_ = false;
};

/// Fills `out` from the kernel's random source (getrandom(2)), waiting for it to be seeded.
[[nodiscard]] Result<void> random_bytes(std::span<std::byte> out);

}  // namespace support::sys
