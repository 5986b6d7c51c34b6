#pragma once
// A folder's entries read straight from the kernel (getdents64) into a buffer of the reader's
// own, for walks over large trees: no allocation per name and no stat per entry where the file
// system gives the type in the listing. Also the stat of a name relative to an open folder.

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "support/result.h"

namespace support::sys {

/// The type of an entry as the listing gives it, links not followed. `unknown` where the file
/// system leaves the type out; status_at then tells.
enum class ListedType { regular, directory, symlink, unknown, other };

struct ListedName {
  std::string_view name;  // valid until the next call of next()
  ListedType type = ListedType::unknown;
};

/// Reads the entries of the open folder `fd` (which stays the caller's), "." and ".." left out,
/// in the order the system gives them. A read that fails part way ends the listing.
class FolderReader {
 public:
  explicit FolderReader(int fd) : fd_(fd) {}
  FolderReader(const FolderReader&) = delete;
  FolderReader& operator=(const FolderReader&) = delete;

  /// The next entry, or none at the end.
  [[nodiscard]] std::optional<ListedName> next();

 private:
  int fd_;
  std::size_t at_ = 0;
  std::size_t end_ = 0;
  bool finished_ = false;
  alignas(8) std::array<char, 32 * 1024> buffer_;
};

enum class FollowLinks { yes, no };

/// fstatat(2) of `name` in the open folder `folder`.
[[nodiscard]] Result<struct stat> status_at(int folder, const char* name, FollowLinks follow);

}  // namespace support::sys
