#pragma once
// A running child process, held through a pidfd so that signals and waits can never reach a
// recycled process id.
//
// Every child is reaped: when the last handle goes without the child having been waited for,
// the child keeps running and the process-wide reaper collects it once it exits. Dropping a
// handle never signals the child; callers that want it gone kill it first. The bridge installs
// no SIGCHLD handler and never leaves SIGCHLD ignored (which would make the kernel reap children
// itself and make waits fail).

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "support/result.h"
#include "support/sys/pipe.h"

namespace support::sys {

/// How a child ended: `code` when it exited (0 to 255), `signal` when a signal ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  [[nodiscard]] bool success() const { return code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct Command;
namespace detail {
struct ChildState;
}

/// Move-only handle to one child. Its operations may be called from several threads; the
/// child is reaped by exactly one of them and every later call sees the recorded status.
class Child {
 public:
  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) noexcept = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  [[nodiscard]] int pid() const;

  /// The parent's ends of the streams that were set up as pipes; each can be taken once.
  [[nodiscard]] std::optional<PipeWriter> take_stdin();
  [[nodiscard]] std::optional<PipeReader> take_stdout();
  [[nodiscard]] std::optional<PipeReader> take_stderr();

  /// Sends `signal` to the child alone. A child already reaped gives "No such process".
  /// A child that exited but was not yet reaped accepts the signal without effect.
  [[nodiscard]] Result<void> kill(int signal);

  /// The status if the child has ended (reaping it), none while it runs.
  [[nodiscard]] Result<std::optional<ExitStatus>> try_wait();

  /// Blocks the calling thread until the child ends, and reaps it.
  [[nodiscard]] Result<ExitStatus> wait();

  /// Suspends the calling coroutine until the child ends, and reaps it; no thread is held.
  /// The operation keeps its own share of the child, so the handle may move meanwhile.
  /// Cancelling it (for instance the losing side of `||`) leaves the child untouched and
  /// gives the error "operation cancelled".
  [[nodiscard]] boost::asio::awaitable<Result<ExitStatus>> async_wait();

  /// The status recorded by an earlier wait; no system call is made.
  [[nodiscard]] std::optional<ExitStatus> known_status() const;

 private:
  friend Result<Child> spawn(const Command& command);
  Child() = default;

  std::shared_ptr<detail::ChildState> state_;
  std::optional<PipeWriter> stdin_;
  std::optional<PipeReader> stdout_;
  std::optional<PipeReader> stderr_;
};

/// Sends `signal` to every process of the process group `pgid` (kill(2) with -pgid).
[[nodiscard]] Result<void> signal_process_group(int pgid, int signal);

}  // namespace support::sys
