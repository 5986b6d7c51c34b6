// The process-wide reaper: one thread that collects the children whose handles were dropped
// before they ended, so that none of them stays a zombie.

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/sys/child_state.h"

namespace support::sys::detail {
namespace {

class Reaper {
 public:
  // Never destroyed: the detached thread may still be polling while the process exits.
  static Reaper& instance() {
    static Reaper* reaper = new Reaper();
    return *reaper;
  }

  void adopt(UniqueFd pidfd) {
    std::lock_guard lock(mutex_);
    incoming_.push_back(std::move(pidfd));
    if (!started_) {
      try {
        std::thread([this] { run(); }).detach();
        started_ = true;
      } catch (const std::system_error&) {
        // No thread now; the children wait in `incoming_` until an adoption starts one.
      }
    }
    if (wake_.valid()) {
      const std::uint64_t one = 1;
      (void)!::write(wake_.get(), &one, sizeof one);
    }
  }

 private:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void run() {
    std::vector<UniqueFd> watched;
    std::vector<pollfd> entries;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        for (auto& fd : incoming_) watched.push_back(std::move(fd));
        incoming_.clear();
      }
      entries.clear();
      entries.push_back({wake_.get(), POLLIN, 0});
      for (const auto& fd : watched) entries.push_back({fd.get(), POLLIN, 0});
      // Without an eventfd a new adoption cannot wake the poll, so look again every second.
      const int timeout_ms = wake_.valid() ? -1 : 1000;
      if (::poll(entries.data(), entries.size(), timeout_ms) < 0) continue;
      if (entries[0].revents & POLLIN) {
        std::uint64_t count;
        (void)!::read(wake_.get(), &count, sizeof count);
      }
      std::vector<UniqueFd> still_running;
      for (std::size_t i = 0; i < watched.size(); ++i) {
        if (entries[i + 1].revents == 0) {
          still_running.push_back(std::move(watched[i]));
          continue;
        }
        siginfo_t info{};
        int rc;
        do {
          rc = ::waitid(P_PIDFD, static_cast<id_t>(watched[i].get()), &info, WEXITED | WNOHANG);
        } while (rc != 0 && errno == EINTR);
        // Not yet a zombie: keep watching. Reaped, or not ours to reap (ECHILD): done.
        if (rc == 0 && info.si_pid == 0) still_running.push_back(std::move(watched[i]));
      }
      watched = std::move(still_running);
    }
  }

  std::mutex mutex_;
  std::vector<UniqueFd> incoming_;
  bool started_ = false;
  UniqueFd wake_;
};

}  // namespace

void adopt_unreaped(UniqueFd pidfd) { Reaper::instance().adopt(std::move(pidfd)); }

}  // namespace support::sys::detail
