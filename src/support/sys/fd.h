#pragma once
// Owned file descriptors. Every descriptor the bridge creates is close-on-exec, so a child sees
// only the streams that spawn hands it on purpose.

#include <cstdint>
#include <utility>

#include "support/result.h"

namespace support::sys {

/// Sole owner of one descriptor; closes it when dropped. -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  /// Gives the descriptor up without closing it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  /// Closes the held descriptor (if any) and holds `fd` instead.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

/// The two ends of a new pipe, both close-on-exec.
struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};

[[nodiscard]] Result<PipeEnds> make_pipe();

/// A close-on-exec duplicate of `fd` numbered `lowest` or above.
[[nodiscard]] Result<UniqueFd> duplicate(int fd, int lowest = 0);

/// Marks `fd`, made by code that did not ask for it, close-on-exec.
[[nodiscard]] Result<void> set_close_on_exec(int fd);

/// Whether the peer of the connected TCP socket `fd` has ended its sending side or reset the
/// connection, however much of what it sent before is still unread here. False when it cannot
/// be told.
[[nodiscard]] bool tcp_peer_has_ended(int fd);

/// Writes to a pipe or socket whose reader has gone fail with EPIPE instead of ending the
/// process with SIGPIPE.
void ignore_broken_pipes();

/// Raises this process's soft limit on open descriptors to `wanted` (never past the hard limit,
/// never lowering it); returns the soft limit now in force.
[[nodiscard]] Result<std::uint64_t> raise_descriptor_limit(std::uint64_t wanted);

}  // namespace support::sys
