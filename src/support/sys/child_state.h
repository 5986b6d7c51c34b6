#pragma once
// Internal to support/sys: the record shared by a Child handle and its pending waits.

#include <mutex>
#include <optional>

#include "support/result.h"
#include "support/sys/child.h"
#include "support/sys/fd.h"

namespace support::sys::detail {

struct ChildState {
  ChildState(int pid, UniqueFd pidfd) : pid(pid), pidfd(std::move(pidfd)) {}
  ChildState(const ChildState&) = delete;
  ChildState& operator=(const ChildState&) = delete;
  /// A child that was never reaped goes to the reaper.
  ~ChildState();

  const int pid;
  UniqueFd pidfd;  // set once; only the destructor hands it on
  /// Guards `status`; every reap happens under it, with WNOHANG, so that one caller reaps and
  /// the others read the recorded status.
  mutable std::mutex mutex;
  std::optional<ExitStatus> status;
};

/// Reaps the child if it has ended (never blocks); none while it runs. Takes the state's lock.
[[nodiscard]] Result<std::optional<ExitStatus>> try_reap(ChildState& state);

/// True when the pidfd reports that the process has ended (reaped or not).
[[nodiscard]] bool pidfd_ready(int pidfd);

/// Hands a child that nobody waits for to the process-wide reaper thread, which reaps it when
/// it exits and closes the pidfd.
void adopt_unreaped(UniqueFd pidfd);

}  // namespace support::sys::detail
