#pragma once
// Job trackers: the shared progress record of one long-running job (an installer or the video
// generation), written by the job's thread and polled by a status command; and the one way an
// installer starts. The record's texts say "installing" for a running job of either kind, as
// the status commands answer.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>  // IWYU pragma: keep (std::is_void_v in a template)
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace nimo_bridge {

struct JobState {
  std::string status = "idle";  // "idle", "installing" (running), "complete" or "error"
  std::vector<std::string> logs;
  std::uint64_t download_progress = 0;
  std::uint64_t download_total = 0;
  std::uint64_t download_speed = 0;
  std::optional<std::string> error;
};

using JobSnapshot = JobState;

/// A shared handle: copies share one record behind one mutex. The handle itself never
/// changes, so its operations are const even when they change the record.
class JobTracker {
 public:
  /// Progress lines kept by push_line; closing lines are appended beyond it.
  static constexpr std::size_t max_log_lines = 200;

  JobTracker();

  /// Whether a job runs: the status is "installing".
  [[nodiscard]] bool is_running() const;
  /// Resets the record for a new run: "installing", empty log, no error.
  void start() const;
  /// Tests for a running job and starts a new one in one step; false when one is running.
  [[nodiscard]] bool try_start() const;
  /// try_start with a test in between: while no job runs, `go_on` is asked under the tracker's
  /// start lock (which it may use to complete or fail the record, but not to start it), and the
  /// record starts only when it says yes. Two callers never both start.
  [[nodiscard]] bool try_start_if(const std::function<bool()>& go_on) const;
  /// Logs "[install] {line}" and appends it, keeping the latest 200 lines.
  void push_line(std::string line) const;
  /// "complete", the message appended untrimmed; the error is left as it was.
  void complete(std::string message) const;
  /// Logs "[install] failed: {message}"; "error", the error set, "ERROR: {message}" appended.
  void fail(std::string message) const;
  [[nodiscard]] JobSnapshot snapshot() const;

 private:
  struct Shared {
    /// Held from the "running?" test to the start, around the record's own lock.
    std::mutex start_mutex;
    mutable std::mutex mutex;
    JobState state;
  };
  std::shared_ptr<Shared> shared_;
};

/// Makes a detached thread that runs `job`; the error is the system's cause when none can be made.
using ThreadStarter = support::Result<void> (*)(std::function<void()> job);
[[nodiscard]] support::Result<void> start_detached_thread(std::function<void()> job);

/// What a precheck gives when its job needs something it found (a program's path, say): the
/// command's answer, which ends the command there, or else what the job takes.
template <class Reply, class Found>
struct Verdict {
  std::optional<Reply> answer = {};
  Found found = {};
};

namespace detail {

template <class Reply, class Found>
struct InstallerParts {
  using Precheck = Verdict<Reply, Found>;
  using Job = void(Found);
};

template <class Reply>
struct InstallerParts<Reply, void> {
  using Precheck = std::optional<Reply>;
  using Job = void();
};

}  // namespace detail

/// What an installer command gives start_installer. `Reply` is the command's answer; `Found`,
/// when not void, is what the precheck hands the job.
template <class Reply, class Found = void>
struct InstallerStart {
  /// The answer while the tracker's job runs already; nothing else happens then.
  Reply busy;
  /// Asked while no job runs, before the tracker starts: an answer ends the command there and
  /// the tracker stays as the precheck left it (it may complete it, say for "already installed").
  /// With a `Found`, it gives the job's input otherwise.
  std::function<typename detail::InstallerParts<Reply, Found>::Precheck()> precheck = {};
  /// Logged once the tracker has started, before the thread is made, so a poll right after the
  /// answer already reads them.
  std::vector<std::string> first_lines = {};
  /// The installer, run on a thread of its own; it ends the tracker.
  std::function<typename detail::InstallerParts<Reply, Found>::Job> job;
  /// The answer once the job has started, also when its thread could not be made (the tracker
  /// then says why).
  Reply started;
  /// Makes the job's thread; replaced only by tests.
  ThreadStarter start_thread = start_detached_thread;
};

/// The text a tracker ends with when its job's thread cannot be made, the cause appended.
inline constexpr std::string_view thread_start_failure = "could not start the installer";

/// Runs `job` on a thread made by `start_thread`; when none can be made the tracker ends in
/// "error" with "could not start the installer: {cause}" instead of reading "installing" for ever.
void run_on_own_thread(const JobTracker& tracker, std::function<void()> job,
                       ThreadStarter start_thread = start_detached_thread);

/// The one way an installer starts: the running test, the precheck and the start happen under
/// the tracker's start lock, so two requests start one job; then the job gets its own thread.
template <class Reply, class Found = void>
Reply start_installer(const JobTracker& tracker, InstallerStart<Reply, Found> start) {
  std::optional<Reply> answer;
  std::function<void()> job;
  const bool started = tracker.try_start_if([&start, &answer, &job] {
    if constexpr (std::is_void_v<Found>) {
      if (start.precheck) answer = start.precheck();
      job = std::move(start.job);
    } else {
      Verdict<Reply, Found> verdict = start.precheck();
      answer = std::move(verdict.answer);
      job = [run = std::move(start.job), found = std::move(verdict.found)]() mutable {
        run(std::move(found));
      };
    }
    return !answer.has_value();
  });
  if (!started) return answer ? std::move(*answer) : std::move(start.busy);
  for (std::string& line : start.first_lines) tracker.push_line(std::move(line));
  run_on_own_thread(tracker, std::move(job), start.start_thread);
  return std::move(start.started);
}

/// The status object of every install-status command (keys sorted).
[[nodiscard]] nlohmann::json install_status_json(const JobSnapshot& snapshot);

}  // namespace nimo_bridge
