#include "commands/bg_tasks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/args.h"
#include "commands/records.h"
#include "commands/shell.h"
#include "support/runtime.h"
#include "support/sys/child.h"
#include "support/sys/pipe.h"
#include "support/text.h"
#include "support/uuid.h"

namespace nimo_bridge::commands {

namespace asio = boost::asio;
using support::sys::Child;
using support::sys::PipeReader;

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

namespace bg_detail {

// Carries at most one stop; a close (the sender dropped) wakes the receiver the same way.
struct StopChannel {
  explicit StopChannel(const asio::any_io_executor& executor) : channel(executor, 1) {}
  Signal channel;
};

}  // namespace bg_detail

KillSender& KillSender::operator=(KillSender&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

KillSender::~KillSender() { close(); }

void KillSender::send() && {
  if (channel_) (void)channel_->channel.try_send(boost::system::error_code{});
  close();
}

void KillSender::close() {
  if (channel_) channel_->channel.close();
  channel_.reset();
}

namespace {

// Signalled once, when the second of a task's two output readers has ended.
struct ReadersDone {
  explicit ReadersDone(const asio::any_io_executor& executor) : channel(executor, 1) {}

  void one_ended() {
    if (remaining.fetch_sub(1) == 1) (void)channel.try_send(boost::system::error_code{});
  }

  std::atomic<int> remaining{2};
  Signal channel;
};

// How a task ended, as its driver found it before the streams closed.
struct Ending {
  std::optional<std::int32_t> exit_code;
  bool cancelled = false;
};

void append_locked(SharedBgTask& shared, std::string_view piece) {
  std::lock_guard lock(shared.mutex);
  shared.task.output_bytes.append(piece);
}

// Copies one stream into the task's output, one lock per read. A read error ends the stream.
asio::awaitable<void> read_task_stream(std::optional<PipeReader> pipe,
                                       std::shared_ptr<SharedBgTask> task,
                                       std::shared_ptr<ReadersDone> done) {
  if (pipe) {
    support::sys::AsyncPipeReader reader(co_await asio::this_coro::executor, std::move(*pipe));
    asio::steady_timer pause(co_await asio::this_coro::executor);
    std::string buffer(bg_first_read_size, '\0');
    for (;;) {
      auto got = co_await reader.read_some(std::span(buffer.data(), buffer.size()));
      if (!got || *got == 0) break;
      append_locked(*task, std::string_view(buffer.data(), *got));
      // A full buffer means more was waiting: the stream is busy enough for larger pieces.
      if (*got == buffer.size() && buffer.size() < bg_read_size)
        buffer.resize(std::min(buffer.size() * 2, bg_read_size));
      pause.expires_after(bg_read_pause);
      std::tuple<boost::system::error_code> waited =
          co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)waited;
    }
  }
  done->one_ended();
}

// SIGKILL to the shell's whole group; to the shell alone should the group be gone. False
// when neither signal could be sent (the shell has been reaped).
bool kill_task_processes(Child& child) {
  if (support::sys::signal_process_group(child.pid(), SIGKILL)) return true;
  return child.kill(SIGKILL).has_value();
}

void record_end(SharedBgTask& shared, const Ending& ending) {
  std::optional<KillSender> sender;
  {
    std::lock_guard lock(shared.mutex);
    BgTask& task = shared.task;
    task.exit_code = ending.exit_code;
    task.cancelled = ending.cancelled;
    task.running = false;
    task.finished_at = unix_now_secs();
    task.output_tail = support::text::lossy_utf8(task.output_bytes.bytes());
    sender = std::exchange(task.kill_sender, std::nullopt);
  }
  // Dropped outside the task's lock: closing the channel takes the channel's own lock.
}

// Drives one task to its end: the shell's exit or a stop, then the end of both streams.
asio::awaitable<void> run_bg_task(Child child, std::shared_ptr<bg_detail::StopChannel> stop,
                                  std::shared_ptr<SharedBgTask> task) {
  const auto executor = co_await asio::this_coro::executor;
  auto done = std::make_shared<ReadersDone>(executor);
  asio::co_spawn(executor, read_task_stream(child.take_stdout(), task, done), asio::detached);
  asio::co_spawn(executor, read_task_stream(child.take_stderr(), task, done), asio::detached);

  Ending ending;
  auto first = co_await asio::experimental::make_parallel_group(
                   asio::co_spawn(executor, child.async_wait(), asio::deferred),
                   stop->channel.async_receive(asio::deferred))
                   .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (std::get<0>(first)[0] == 0) {
    const auto& status = std::get<2>(first);
    if (!std::get<1>(first) && status && status->code) ending.exit_code = *status->code;
    // The shell is gone but something it started may hold the streams open: a stop now still
    // ends those processes, while the task keeps the shell's own outcome.
    auto drained = co_await asio::experimental::make_parallel_group(
                       done->channel.async_receive(asio::deferred),
                       stop->channel.async_receive(asio::deferred))
                       .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (std::get<0>(drained)[0] == 1) {
      (void)kill_task_processes(child);
      (void)co_await done->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    }
  } else {
    ending.cancelled = true;
    if (kill_task_processes(child)) (void)co_await child.async_wait();
    (void)co_await done->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  }
  record_end(*task, ending);
}

void start_driver(const asio::any_io_executor& executor, Child child,
                  std::shared_ptr<bg_detail::StopChannel> stop,
                  std::shared_ptr<SharedBgTask> task) {
  asio::co_spawn(executor, run_bg_task(std::move(child), std::move(stop), std::move(task)),
                 asio::detached);
}

bool is_running(SharedBgTask& shared) {
  std::lock_guard lock(shared.mutex);
  return shared.task.running;
}

// Appends a started task, first dropping the oldest finished one when the registry is full.
void register_task(std::shared_ptr<SharedBgTask> task) {
  bg_task_registry().with_locked([&task](BgTaskList& tasks) {
    if (tasks.size() >= bg_task_retention) {
      for (auto it = tasks.begin(); it != tasks.end(); ++it) {
        if (!is_running(**it)) {
          tasks.erase(it);
          break;
        }
      }
    }
    tasks.push_back(std::move(task));
  });
}

nlohmann::json optional_json(const auto& value) {
  if (!value) return nullptr;
  return *value;
}

CommandError task_not_found(std::string_view id) {
  return not_found_json(fmt::format("task not found: {}", id));
}

}  // namespace

BgTaskRegistry& bg_task_registry() {
  static BgTaskRegistry registry;
  return registry;
}

std::shared_ptr<SharedBgTask> find_bg_task(std::string_view id) {
  return bg_task_registry().with_locked(
      [id](const BgTaskList& tasks) -> std::shared_ptr<SharedBgTask> {
        for (const auto& shared : tasks) {
          std::lock_guard task_lock(shared->mutex);
          if (shared->task.id == id) return shared;
        }
        return nullptr;
      });
}

void OutputTail::append(std::string_view piece) {
  if (piece.size() >= bg_output_limit) {
    ring_.assign(piece.substr(piece.size() - bg_output_limit));
    oldest_ = 0;
    return;
  }
  if (ring_.size() < bg_output_limit) {
    const std::size_t room = bg_output_limit - ring_.size();
    ring_.append(piece.substr(0, room));
    if (piece.size() <= room) return;
    piece.remove_prefix(room);
  }
  // Full: each byte added takes the place of the oldest, and the next oldest moves up.
  while (!piece.empty()) {
    const std::size_t run = std::min(piece.size(), bg_output_limit - oldest_);
    std::copy_n(piece.data(), run, ring_.data() + oldest_);
    oldest_ = (oldest_ + run) % bg_output_limit;
    piece.remove_prefix(run);
  }
}

std::string OutputTail::bytes() const {
  std::string out;
  out.reserve(ring_.size());
  out.append(ring_, oldest_);
  out.append(ring_, 0, oldest_);
  return out;
}

std::uint64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

nlohmann::json bg_task_json(const BgTask& task) {
  return nlohmann::json{{"cancelled", task.cancelled},
                        {"command", task.command},
                        {"cwd", optional_json(task.cwd)},
                        {"exit_code", optional_json(task.exit_code)},
                        {"finished_at", optional_json(task.finished_at)},
                        {"id", task.id},
                        {"output_tail", task.output_tail},
                        {"running", task.running},
                        {"started_at", task.started_at}};
}

CommandResult shell_task_start(const nlohmann::json& raw) {
  auto args = decode_or_400<StartArgs>(raw);
  if (!args) return std::unexpected(std::move(args).error());
  auto launch = prepare_shell_launch(args->command, args->cwd, args->shell);
  if (!launch) return std::unexpected(std::move(launch).error());
  launch->command.group = support::sys::ProcessGroup::new_group;
  const asio::any_io_executor executor = support::runtime_executor();
  if (!executor)
    return std::unexpected(internal_error_json("background tasks are not available: no runtime"));

  std::string id = support::uuid_v4();
  auto child = spawn_shell(*launch);
  if (!child) return std::unexpected(std::move(child).error());

  auto stop = std::make_shared<bg_detail::StopChannel>(executor);
  auto shared = std::make_shared<SharedBgTask>();
  shared->task = BgTask{.id = id,
                        .command = args->command,
                        .cwd = args->cwd,
                        .started_at = unix_now_secs(),
                        .finished_at = std::nullopt,
                        .exit_code = std::nullopt,
                        .running = true,
                        .cancelled = false,
                        .output_tail = {},
                        .kill_sender = KillSender(stop),
                        .output_bytes = {}};
  register_task(shared);
  start_driver(executor, std::move(*child), std::move(stop), std::move(shared));
  return nlohmann::json{{"id", std::move(id)}};
}

CommandResult shell_task_status(const nlohmann::json& raw) {
  auto args = decode_or_400<IdArgs>(raw);
  if (!args) return std::unexpected(std::move(args).error());
  auto shared = find_bg_task(args->id);
  if (!shared) return std::unexpected(task_not_found(args->id));
  std::lock_guard lock(shared->mutex);
  shared->task.output_tail = support::text::lossy_utf8(shared->task.output_bytes.bytes());
  return bg_task_json(shared->task);
}

CommandResult shell_task_kill(const nlohmann::json& raw) {
  auto args = decode_or_400<IdArgs>(raw);
  if (!args) return std::unexpected(std::move(args).error());
  auto shared = find_bg_task(args->id);
  if (!shared) return std::unexpected(task_not_found(args->id));
  std::optional<KillSender> sender;
  {
    std::lock_guard lock(shared->mutex);
    sender = std::exchange(shared->task.kill_sender, std::nullopt);
  }
  if (!sender)
    return nlohmann::json{{"cancelled", false}, {"ok", true}, {"reason", "already finished"}};
  std::move(*sender).send();
  return nlohmann::json{{"cancelled", true}, {"ok", true}};
}

CommandResult shell_task_list(const nlohmann::json&) {
  std::vector<std::pair<std::uint64_t, nlohmann::json>> reports;
  bg_task_registry().with_locked([&reports](const BgTaskList& tasks) {
    reports.reserve(tasks.size());
    for (const auto& shared : tasks) {
      std::lock_guard task_lock(shared->mutex);
      reports.emplace_back(shared->task.started_at, bg_task_json(shared->task));
    }
  });
  std::stable_sort(reports.begin(), reports.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  nlohmann::json tasks = nlohmann::json::array();
  for (auto& report : reports) tasks.push_back(std::move(report.second));
  return nlohmann::json{{"tasks", std::move(tasks)}};
}

}  // namespace nimo_bridge::commands
