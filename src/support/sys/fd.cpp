#include "support/sys/fd.h"

#include "support/sys/file.h"

#include <fcntl.h>
#include <sys/resource.h>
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
  return open_at(AT_FDCWD, path, flags, mode);
}

Result<std::uint64_t> raise_descriptor_limit(std::uint64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(last_os_error());
  rlim_t target = static_cast<rlim_t>(wanted);
  if (limit.rlim_max != RLIM_INFINITY && target > limit.rlim_max) target = limit.rlim_max;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
    limit.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(last_os_error());
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace support::sys
