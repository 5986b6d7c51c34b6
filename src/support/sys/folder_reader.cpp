/*
 * Lists a folder by calling getdents64 on the reader's descriptor into buffer_ and walking the
 * packed dirent64 records, at_ marking the next record and end_ the bytes filled. Once getdents64
 * reports the end or fails, finished_ stays set and later calls give none without a system call.
 * status_at wraps fstatat, FollowLinks choosing whether a final link is followed.
 */
#include "support/sys/folder_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace support::sys {

namespace {

// Only regular files, folders and links get their own type; every other known d_type, a FIFO or
// device for example, becomes other.
ListedType listed_type(unsigned char type) {
  switch (type) {
    case DT_REG:
      return ListedType::regular;
    case DT_DIR:
      return ListedType::directory;
    case DT_LNK:
      return ListedType::symlink;
    case DT_UNKNOWN:
      return ListedType::unknown;
    default:
      return ListedType::other;
  }
}

}  // namespace

std::optional<ListedName> FolderReader::next() {
  for (;;) {
    if (at_ >= end_) {
      if (finished_) return std::nullopt;
      ssize_t got;
      do {
        got = ::getdents64(fd_, buffer_.data(), buffer_.size());
      } while (got < 0 && errno == EINTR);
      // An error and the end are treated alike: both finish the listing.
      if (got <= 0) {
        finished_ = true;
        return std::nullopt;
      }
      at_ = 0;
      end_ = static_cast<std::size_t>(got);
    }
    // getdents64 fills the buffer with records laid out as struct dirent64.
    const auto* entry = reinterpret_cast<const struct dirent64*>(buffer_.data() + at_);
    // Stepping by d_reclen before the dot check lets skipped entries advance too.
    at_ += entry->d_reclen;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    return ListedName{name, listed_type(entry->d_type)};
  }
}

Result<struct stat> status_at(int folder, const char* name, FollowLinks follow) {
  struct stat st {};
  const int flags = follow == FollowLinks::yes ? 0 : AT_SYMLINK_NOFOLLOW;
  if (::fstatat(folder, name, &st, flags) != 0) return fail_with(last_os_error());
  return st;
}

}  // namespace support::sys
