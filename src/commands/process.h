#pragma once
// Running outside programs for the installers, with their output followed in an install log,
// and stopping long-running children together with everything they started.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "install_state.h"
#include "support/result.h"
#include "support/sys/child.h"
#include "support/sys/pipe.h"
#include "support/sys/spawn.h"

namespace nimo_bridge {

/// Runs `command` to its end with every line of its standard output and standard error pushed
/// to `tracker`, each stream read by a thread of its own. Only the two output streams of the
/// command are changed. Blocks until the child has ended and both streams have closed, so a
/// process that keeps a pipe open after the child's exit keeps the call waiting. Errors:
/// "spawn: {cause}" (nothing was logged from this child), "wait: {cause}" (the readers are left
/// to end by themselves), "command exited Some({code})" or "command exited None" (a signal).
/// Nothing is written to the tracker besides the child's lines; the caller decides how to close.
[[nodiscard]] support::Result<void> run_piped_process(const JobTracker& tracker,
                                                      support::sys::Command command);

/// A thread body: reads one output stream of a child to its end in 8 KiB reads and pushes each
/// line to `tracker`. A line ends at a line feed, which is dropped with one carriage return
/// right before it; a last line without a line feed counts too. Bytes that are not UTF-8 are
/// shown as U+FFFD and never stop the reading, since an undrained pipe would stall the child.
/// Of a line longer than 64 KiB only its last 64 KiB (or a few bytes more) are kept.
/// A read error ends the thread and loses the rest of the stream. Without a stream it returns.
/// Runs `command` with both output streams pumped into the tracker and returns how it ended;
/// the errors are "{spawn_context}: {}" and "wait: {}".
[[nodiscard]] support::Result<support::sys::ExitStatus> run_piped_to_status(
    const JobTracker& tracker, support::sys::Command command, std::string_view spawn_context);

void pump_child_output(JobTracker tracker, std::optional<support::sys::PipeReader> stream);

/// Both output streams of a child that runs on while the caller goes on, each pumped into
/// `tracker` by a thread of its own (pump_child_output). Whoever reports the child's end waits
/// for `drained` first, so that what the child wrote last (often why it failed) is in the log
/// before the job reads as ended.
class ChildOutput {
 public:
  /// Starts a thread for each stream; the system's cause when one cannot start (one that did
  /// start goes on by itself until its stream ends).
  [[nodiscard]] static support::Result<ChildOutput> start(
      JobTracker tracker, std::optional<support::sys::PipeReader> out,
      std::optional<support::sys::PipeReader> err);

  /// Waits until both streams have reached their end.
  void drained() const;
  /// The same for at most `limit`: a process the child started may keep a stream open after
  /// the child has ended. True when both ended.
  bool drained(std::chrono::milliseconds limit) const;

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
  };
  ChildOutput() = default;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

/// Makes the child lead a process group of its own, whose id is its pid, so that
/// kill_process_group reaches everything it starts. The group is set in the child before its
/// program runs; a failure there makes the spawn fail with the system's error.
void setpgid_pre_exec(support::sys::Command& command);

/// Stops a child with its whole process group and reaps it: SIGTERM to the group, 800 ms on the
/// calling thread (always, even when everything ended at once), SIGKILL to the group, SIGKILL to
/// the child unless it is known to have ended, then a blocking wait. Errors are ignored. For a
/// child that leads no group, only its own SIGKILL reaches it and what it started keeps running.
void kill_process_group(support::sys::Child& child);

/// An exit status as the error texts show it: "Some(2)" for an exit code, "None" for a signal.
[[nodiscard]] std::string exit_code_text(const support::sys::ExitStatus& status);

}  // namespace nimo_bridge
