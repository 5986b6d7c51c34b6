#pragma once
// Background shell tasks: a command line started in the background and followed by id, with
// the latest part of its output.
//
// Each task is driven by an asynchronous task of the runtime that outlives the request that
// started it. The task's shell leads a process group of its own, and a kill stops that whole
// group, so nothing the command started keeps running (or keeps the task open) after a kill.
//
// Locks: the registry's lock (its Guarded value) first, then one task lock at a time; nothing
// takes the registry's lock while it holds a task's lock, and no lock is held across a wait.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/error.h"
#include "support/guarded.h"

namespace nimo_bridge::commands {

/// How many tasks the registry holds before finished ones are dropped to make room.
inline constexpr std::size_t bg_task_retention = 200;
/// How much of a task's latest output is kept.
inline constexpr std::size_t bg_output_limit = 65'536;
/// What the first read of a task's pipe takes. A read that fills its buffer doubles it, up to
/// bg_read_size, so a task that writes without pause is read in large pieces (one wakeup and one
/// lock per 64 KiB, not per 4 KiB) while a quiet one holds no large buffer.
inline constexpr std::size_t bg_first_read_size = 4'096;
/// The most one read takes from a task's pipe: a whole pipe's worth at its default size.
inline constexpr std::size_t bg_read_size = 65'536;
/// How long a stream's reader waits after each read before it reads again. A task that writes
/// without pause would otherwise wake the reader for every few KiB it writes, which cost the
/// bridge more than a core; with the wait, the pipe fills meanwhile and each wakeup takes up to
/// a whole pipe, so such a task's output comes in at up to about 64 MiB/s per stream for a sixth
/// of a core (bench/NOTES.md). Output that comes now and then is read the moment it comes;
/// output that follows a read of its stream within the pause waits for the pause's end, so two
/// pieces written to the two streams within 1 ms of each other may land in the tail in either
/// order.
inline constexpr std::chrono::microseconds bg_read_pause{1'000};

namespace bg_detail {
struct StopChannel;
}

/// The sending end of a task's one-shot stop signal. Dropping it unsent also counts as a stop
/// for the receiving end.
class KillSender {
 public:
  explicit KillSender(std::shared_ptr<bg_detail::StopChannel> channel)
      : channel_(std::move(channel)) {}
  KillSender(KillSender&&) noexcept = default;
  KillSender& operator=(KillSender&&) noexcept;
  KillSender(const KillSender&) = delete;
  KillSender& operator=(const KillSender&) = delete;
  ~KillSender();

  /// Sends the stop signal; a receiving end that is gone is no error.
  void send() &&;

 private:
  void close();
  std::shared_ptr<bg_detail::StopChannel> channel_;
};

/// The latest `bg_output_limit` bytes of a stream. An append costs what it adds, however much is
/// held already: once full, the bytes live in a ring whose newest bytes overwrite the oldest.
class OutputTail {
 public:
  /// Adds `piece` at the end; what falls past the limit goes from the front (the cut may fall
  /// inside a multi-byte character).
  void append(std::string_view piece);
  /// The bytes held, oldest first.
  [[nodiscard]] std::string bytes() const;
  [[nodiscard]] std::size_t size() const noexcept { return ring_.size(); }
  [[nodiscard]] bool empty() const noexcept { return ring_.empty(); }

 private:
  // Grows by plain appends until it holds the limit; from then on its size stays the limit and
  // `oldest_` is where the oldest byte is (0 until then).
  std::string ring_;
  std::size_t oldest_ = 0;
};

/// One background task. The first nine fields are the ones reported.
struct BgTask {
  std::string id;  // a random v4 UUID, lower-case hyphenated
  std::string command;
  std::optional<std::string> cwd;
  std::uint64_t started_at = 0;  // whole seconds since 1970
  std::optional<std::uint64_t> finished_at;
  std::optional<std::int32_t> exit_code;  // none while running, when killed or ended by a signal
  bool running = true;
  bool cancelled = false;   // the task ended because it was killed
  std::string output_tail;  // `output_bytes` as text when last derived
  /// Present while the task can still be asked to stop.
  std::optional<KillSender> kill_sender;
  /// Standard output and standard error together, in arrival order, at most the last 65,536 bytes.
  OutputTail output_bytes;
};

/// A task shared between the registry, its driver and its two output readers.
struct SharedBgTask {
  std::mutex mutex;
  BgTask task;
};

/// The tasks in the order they were started.
using BgTaskList = std::vector<std::shared_ptr<SharedBgTask>>;
using BgTaskRegistry = support::Guarded<BgTaskList>;

/// The process-wide registry, created empty on first use and never saved.
[[nodiscard]] BgTaskRegistry& bg_task_registry();

/// The task whose id equals `id` byte for byte.
[[nodiscard]] std::shared_ptr<SharedBgTask> find_bg_task(std::string_view id);

/// Seconds since 1970-01-01 00:00 UTC; 0 when the clock reads earlier.
[[nodiscard]] std::uint64_t unix_now_secs();

/// The reported form: {cancelled, command, cwd, exit_code, finished_at, id, output_tail,
/// running, started_at}, absent values as null.
[[nodiscard]] nlohmann::json bg_task_json(const BgTask& task);

/// {id}: starts the command in the background (a SyncCommand: it does not wait for the
/// child). Errors as for shell_execute: 400 "command is empty", 400 "cwd does not exist: {}",
/// 500 "spawn {}: {}"; a start that fails registers nothing. Needs the runtime executor.
[[nodiscard]] CommandResult shell_task_start(const nlohmann::json& args);

/// The task's reported form with `output_tail` derived afresh; 404 "task not found: {id}".
[[nodiscard]] CommandResult shell_task_status(const nlohmann::json& args);

/// {cancelled true, ok true} when the stop was sent; {cancelled false, ok true, reason
/// "already finished"} when the task can no longer be stopped; 404 "task not found: {id}".
/// Does not wait for the task to end.
[[nodiscard]] CommandResult shell_task_kill(const nlohmann::json& args);

/// {tasks}: every task's reported form as it stands (tails not re-derived), newest start first;
/// tasks started in the same second keep their start order.
[[nodiscard]] CommandResult shell_task_list(const nlohmann::json& args);

}  // namespace nimo_bridge::commands
