#include "support/sys/fd.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace support::sys {

void UniqueFd::reset(int fd) noexcept {
  // close(2) must not be retried on EINTR on Linux: the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<PipeEnds> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_os_error());
  return PipeEnds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<UniqueFd> duplicate(int fd, int lowest) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
  if (copy < 0) return std::unexpected(last_os_error());
  return UniqueFd(copy);
}

Result<UniqueFd> open_file(const char* path, int flags, int mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_os_error());
  return UniqueFd(fd);
}

}  // namespace support::sys
