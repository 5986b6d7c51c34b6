#include "support/sys/child.h"

#include <cerrno>
#include <csignal>
#include <memory>

#include <poll.h>
#include <sys/syscall.h>  // IWYU pragma: keep (the SYS_ numbers)
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/sys/child_state.h"

namespace support::sys {
namespace detail {

namespace {

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

}  // namespace

ChildState::~ChildState() {
  if (!pidfd.valid() || status) return;
  auto reaped = try_reap(*this);
  if (reaped && *reaped) return;
  // Still running (or the wait failed for a reason the reaper will meet again): the reaper
  // owns it from here on.
  adopt_unreaped(std::move(pidfd));
}

Result<std::optional<ExitStatus>> try_reap(ChildState& state) {
  std::lock_guard lock(state.mutex);
  if (state.status) return state.status;
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(state.pidfd.get()), &info, WEXITED | WNOHANG) != 0) {
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  state.status = status_from(info);
  return state.status;
}

bool pidfd_ready(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0;
}

namespace {

// Waits for the pidfd to become readable on the awaiting coroutine's executor, then reaps.
//
// Asio registers a descriptor edge-triggered and does not test readiness before queueing a
// wait, so an exit that happened between registering the descriptor and queueing the wait
// would never wake it. After queueing, the op therefore checks the pidfd itself and, when the
// child has already ended, cancels its own wait so that it comes straight back and reaps.
struct AsyncWaitOp {
  std::shared_ptr<ChildState> state;
  std::shared_ptr<boost::asio::posix::stream_descriptor> watcher;

  template <class Self>
  void operator()(Self& self, boost::system::error_code = {}) {
    if (self.cancelled() != boost::asio::cancellation_type::none) {
      self.complete(Result<ExitStatus>(fail("operation cancelled")));
      return;
    }
    auto reaped = try_reap(*state);
    if (!reaped) {
      self.complete(Result<ExitStatus>(std::unexpected(reaped.error())));
      return;
    }
    if (*reaped) {
      self.complete(Result<ExitStatus>(**reaped));
      return;
    }
    if (!watcher) {
      auto copy = duplicate(state->pidfd.get());
      if (!copy) {
        self.complete(Result<ExitStatus>(std::unexpected(copy.error())));
        return;
      }
      watcher = std::make_shared<boost::asio::posix::stream_descriptor>(
          boost::asio::get_associated_executor(self));
      boost::system::error_code ec;
      watcher->assign(copy->get(), ec);
      if (ec) {
        self.complete(Result<ExitStatus>(std::unexpected(os_error(ec.value()))));
        return;
      }
      (void)copy->release();
    }
    // `self` (and with it this object) moves into the queued wait; keep what is used after.
    auto keep_state = state;
    auto keep_watcher = watcher;
    keep_watcher->async_wait(boost::asio::posix::descriptor_base::wait_read, std::move(self));
    if (pidfd_ready(keep_state->pidfd.get())) {
      boost::system::error_code ignored;
      keep_watcher->cancel(ignored);
    }
  }
};

}  // namespace
}  // namespace detail

Child::~Child() = default;

int Child::pid() const { return state_->pid; }

std::optional<PipeWriter> Child::take_stdin() { return std::exchange(stdin_, std::nullopt); }
std::optional<PipeReader> Child::take_stdout() { return std::exchange(stdout_, std::nullopt); }
std::optional<PipeReader> Child::take_stderr() { return std::exchange(stderr_, std::nullopt); }

Result<void> Child::kill(int signal) {
  std::lock_guard lock(state_->mutex);
  // Once reaped, the process is gone and its pid may already belong to someone else.
  if (state_->status) return std::unexpected(os_error(ESRCH));
  if (::syscall(SYS_pidfd_send_signal, state_->pidfd.get(), signal, nullptr, 0) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

Result<std::optional<ExitStatus>> Child::try_wait() { return detail::try_reap(*state_); }

Result<ExitStatus> Child::wait() {
  for (;;) {
    auto reaped = detail::try_reap(*state_);
    if (!reaped) return std::unexpected(std::move(reaped).error());
    if (*reaped) return **reaped;
    pollfd entry{state_->pidfd.get(), POLLIN, 0};
    if (::poll(&entry, 1, -1) < 0 && errno != EINTR) return std::unexpected(last_os_error());
  }
}

boost::asio::awaitable<Result<ExitStatus>> Child::async_wait() {
  return boost::asio::async_compose<const boost::asio::use_awaitable_t<>&,
                                    void(Result<ExitStatus>)>(detail::AsyncWaitOp{state_, nullptr},
                                                              boost::asio::use_awaitable);
}

std::optional<ExitStatus> Child::known_status() const {
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

Result<void> signal_process_group(int pgid, int signal) {
  if (pgid <= 0) return std::unexpected(os_error(EINVAL));
  if (::kill(-pgid, signal) != 0) return std::unexpected(last_os_error());
  return {};
}

}  // namespace support::sys
