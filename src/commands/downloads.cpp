#include "commands/downloads.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/args.h"
#include "commands/records.h"
#include "support/blocking.h"
#include "support/fs.h"
#include "support/guarded.h"
#include "support/http/client.h"
#include "support/http/reason.h"
#include "support/result.h"
#include "support/sys/fd.h"
#include "support/sys/file.h"
#include "support/uuid.h"

namespace nimo_bridge::commands {

namespace {

namespace asio = boost::asio;
namespace client = support::http::client;
using support::Result;
using namespace std::chrono_literals;

/// How often the entry's counters are published while data flows.
constexpr auto publish_interval = 500ms;
/// How often a paused task looks at its flags again.
constexpr auto pause_poll = 200ms;
/// What the transfer may receive while the previous piece is being written: the network keeps
/// going during a write, and each write (one hand-off to the blocking pool and back) carries up
/// to this much. 1 MiB took a 2 GiB download from 0.8× to about 1.5× the speed of `curl -o`,
/// where 128 KiB pieces made every write a pause and resume of the transfer; larger values gave
/// no more and cost memory.
constexpr std::size_t download_hold = 1024 * 1024;

struct DownloadEntry {
  std::string id;
  std::string url;
  std::string path;
  std::string status = "running";  // "running", "paused", "cancelled", "done" or "error"
  std::optional<std::string> error;
  std::uint64_t bytes = 0;  // as last published
  std::uint64_t total = 0;  // 0 until the response arrives, and when the server states no size
  std::uint64_t speed_bps = 0;
  bool paused = false;
  /// Signalled once, under the registry's lock, to end the task: the task's HTTP request holds
  /// its token, so whatever the transfer waits for (a response head, a stalled body) fails at
  /// once and its connection is closed. The token is also how the task knows the entry is still
  /// its own (an entry replaced under the same id has a new source).
  std::stop_source stop;
  /// The task has finished; its outcome is final from then on.
  bool ended = false;
};

/// The downloads by id.
using Registry = support::Guarded<std::map<std::string, DownloadEntry>>;
using Entries = std::map<std::string, DownloadEntry>;

Registry& downloads() {
  // Never destroyed: tasks may still report while the process exits.
  static Registry* registry = new Registry;
  return *registry;
}

/// The task's view of its entry: the id it reports under and the token that marks the entry
/// as its own. Every store below skips an entry that is missing or no longer the task's.
struct TaskRef {
  std::string id;
  std::stop_token token;
};

DownloadEntry* own_entry(Entries& entries, const TaskRef& task) {
  const auto found = entries.find(task.id);
  if (found == entries.end() || found->second.stop.get_token() != task.token) return nullptr;
  return &found->second;
}

void store_total(const TaskRef& task, std::uint64_t total) {
  downloads().with_locked([&](Entries& entries) {
    if (DownloadEntry* entry = own_entry(entries, task)) entry->total = total;
  });
}

void store_progress(const TaskRef& task, std::uint64_t bytes, std::uint64_t speed_bps) {
  downloads().with_locked([&](Entries& entries) {
    if (DownloadEntry* entry = own_entry(entries, task)) {
      entry->bytes = bytes;
      entry->speed_bps = speed_bps;
    }
  });
}

bool is_paused(const TaskRef& task) {
  return downloads().with_locked([&](Entries& entries) {
    const DownloadEntry* entry = own_entry(entries, task);
    return entry != nullptr && entry->paused;
  });
}

/// How a task that did not fail came to its end.
struct Ending {
  enum class Kind {
    done,    // the whole body is in the file, synced
    stopped  // the stop was seen: the status is left as the command set it
  };
  Kind kind = Kind::done;
  std::uint64_t bytes = 0;
};

void finish_entry(Entries& entries, const TaskRef& task, const Result<Ending>& outcome);

void finish(const TaskRef& task, const Result<Ending>& outcome) {
  downloads().with_locked([&](Entries& entries) { finish_entry(entries, task, outcome); });
}

void finish_entry(Entries& entries, const TaskRef& task, const Result<Ending>& outcome) {
  DownloadEntry* entry = own_entry(entries, task);
  if (entry == nullptr) return;
  entry->ended = true;
  // A cancel is final: however the task came to its end after it (a request that failed as
  // cancelled, a body whose end arrived meanwhile), the entry stays "cancelled".
  if (entry->stop.stop_requested()) return;
  if (!outcome) {
    entry->status = "error";
    entry->error = outcome.error().message;
    return;
  }
  switch (outcome->kind) {
    case Ending::Kind::done:
      entry->bytes = outcome->bytes;
      entry->status = "done";
      break;
    case Ending::Kind::stopped:
      break;
  }
}

/// The body's size when the response states it exactly: a Content-Length of digits only, and
/// no transfer coding that would override it. 0 otherwise.
std::uint64_t exact_length(const support::http::Headers& headers) {
  if (headers.contains("Transfer-Encoding")) return 0;
  const auto length = headers.get("Content-Length");
  if (!length || length->empty()) return 0;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
  if (error != std::errc() || end != length->data() + length->size()) return 0;
  return value;
}

/// Bytes per second over `window` bytes and `elapsed`, truncated to a whole number.
std::uint64_t speed_of(std::uint64_t window, std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  if (seconds <= 0) return 0;
  const double speed = static_cast<double>(window) / seconds;
  if (!(speed > 0)) return 0;
  if (speed >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(speed);
}

// File work runs on the blocking pool; each step is a named callable so that nothing captures
// inside the coroutine.

/// Opens the destination for writing from its start: a regular file there is truncated, a
/// missing one is created. Anything else is refused, "not a regular file (FIFO)", before it is
/// opened for writing, so no FIFO holds this thread of the blocking pool waiting for a reader.
struct CreateFile {
  std::string path;
  Result<support::sys::UniqueFd> operator()() const {
    auto file = support::fs::open_regular_for_writing(path, support::fs::NamePath::no);
    if (!file) return file;
    if (auto truncated = support::sys::truncate(file->get(), 0); !truncated)
      return std::unexpected(std::move(truncated).error());
    return file;
  }
};

// The callables share the descriptor with the task, so it stays open for a write that is
// still running on the pool whatever becomes of the task.
using SharedFd = std::shared_ptr<support::sys::UniqueFd>;

/// The outcome of one write, with the piece's buffer, which goes back to the stream.
struct Written {
  Result<void> outcome;
  std::string data;
};

struct WritePiece {
  SharedFd file;
  std::string data;
  Written operator()() {
    Result<void> outcome = support::sys::write_all(file->get(), data);
    return Written{.outcome = std::move(outcome), .data = std::move(data)};
  }
};

/// Syncs the file to storage and closes it, so that "done" means the bytes are on disk.
struct FlushFile {
  SharedFd file;
  // A close that fails can mean lost writes (network file systems report them only here).
  Result<void> operator()() const { return support::sys::sync_and_close(std::move(*file)); }
};

/// The download itself; a failure's message is what the entry will show.
asio::awaitable<Result<Ending>> transfer(TaskRef task, std::string url, std::string path) {
  client::RequestSpec request{.method = "GET", .url = std::move(url)};
  // A download takes as long as it takes; only a cancel (or a replacement) ends it early.
  client::Options options{.timeout = std::nullopt,
                          .user_agent = std::string(download_user_agent),
                          .stream_hold = download_hold,
                          .stop = task.token};
  Result<client::StreamReply> opened =
      co_await client::open_stream(std::move(request), std::move(options));
  if (!opened) co_return std::unexpected(opened.error().context("connect"));
  if (opened->status < 200 || opened->status > 299)
    co_return support::fail("HTTP {}", support::http::status_text(opened->status));
  store_total(task, exact_length(opened->headers));

  CreateFile create{std::move(path)};
  Result<support::sys::UniqueFd> created = co_await support::run_blocking(std::move(create));
  if (!created) co_return std::unexpected(created.error().context("create file"));
  const SharedFd file = std::make_shared<support::sys::UniqueFd>(std::move(*created));

  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::uint64_t written = 0;
  std::uint64_t window = 0;
  auto tick = std::chrono::steady_clock::now();
  for (;;) {
    Result<std::optional<std::string>> piece = co_await opened->body->next();
    if (piece && !piece->has_value()) break;
    if (task.token.stop_requested()) co_return Ending{.kind = Ending::Kind::stopped};
    // While paused the piece in hand waits and nothing more is read, so the transfer stalls
    // at the server instead of piling up here.
    while (is_paused(task)) {
      if (task.token.stop_requested()) co_return Ending{.kind = Ending::Kind::stopped};
      timer.expires_after(pause_poll);
      std::tuple<boost::system::error_code> waited =
          co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)waited;
    }
    if (!piece) co_return std::unexpected(piece.error().context("read"));

    const std::uint64_t length = (*piece)->size();
    WritePiece write{file, std::move(**piece)};
    Written stored = co_await support::run_blocking(std::move(write));
    if (!stored.outcome) co_return std::unexpected(stored.outcome.error().context("write"));
    opened->body->give_back(std::move(stored.data));

    written += length;
    window += length;
    const auto now = std::chrono::steady_clock::now();
    if (now - tick >= publish_interval) {
      store_progress(task, written, speed_of(window, now - tick));
      window = 0;
      tick = now;
    }
  }

  // A cancel that came with the body's end leaves the file as it is, unsynced, like any other.
  if (task.token.stop_requested()) co_return Ending{.kind = Ending::Kind::stopped};
  FlushFile flush{file};
  Result<void> flushed = co_await support::run_blocking(flush);
  if (!flushed) co_return std::unexpected(flushed.error().context("flush"));
  co_return Ending{.kind = Ending::Kind::done, .bytes = written};
}

/// The download task: reports only through its entry, and always leaves an outcome there.
asio::awaitable<void> run_download(std::string id, std::string url, std::string path,
                                   std::stop_token token) {
  TaskRef task{std::move(id), std::move(token)};
  Result<Ending> outcome = support::fail("download task ended unexpectedly");
  try {
    outcome = co_await transfer(task, std::move(url), std::move(path));
  } catch (const std::exception& e) {
    outcome = support::fail("{}", e.what());
  }
  finish(task, outcome);
}

/// Registers a new entry under `id`, replacing any earlier one and stopping its task.
std::stop_token register_download(const std::string& id, const std::string& url,
                                  const std::string& path) {
  DownloadEntry entry{.id = id, .url = url, .path = path};
  std::stop_token token = entry.stop.get_token();
  downloads().with_locked([&](Entries& entries) {
    if (const auto earlier = entries.find(id); earlier != entries.end()) {
      earlier->second.stop.request_stop();
      earlier->second = std::move(entry);
    } else {
      entries.emplace(id, std::move(entry));
    }
  });
  return token;
}

void spawn_download(const asio::any_io_executor& executor, std::string id, std::string url,
                    std::string path, std::stop_token token) {
  asio::co_spawn(executor,
                 run_download(std::move(id), std::move(url), std::move(path), std::move(token)),
                 asio::detached);
}

nlohmann::json ok_reply() { return nlohmann::json{{"ok", true}}; }

CommandError no_download(const std::string& id) {
  return not_found_json(fmt::format("no download {}", id));
}

enum class Control { pause, resume, cancel };

CommandResult control_entry(Entries& entries, const std::string& id, Control what);

CommandResult control(const nlohmann::json& raw, Control what) {
  auto args = decode_or_400<IdArgs>(raw);
  if (!args) return std::unexpected(std::move(args).error());
  return downloads().with_locked(
      [&id = args->id, what](Entries& entries) { return control_entry(entries, id, what); });
}

CommandResult control_entry(Entries& entries, const std::string& id, Control what) {
  const auto found = entries.find(id);
  if (found == entries.end()) return std::unexpected(no_download(id));
  DownloadEntry& entry = found->second;
  // A task that has ended keeps its outcome, and a cancelled one can no longer be paused or
  // resumed, even before its task has ended: either would report a transfer that is not
  // happening.
  if (entry.ended) return ok_reply();
  switch (what) {
    case Control::pause:
      if (entry.stop.stop_requested()) break;
      entry.paused = true;
      entry.status = "paused";
      break;
    case Control::resume:
      if (entry.stop.stop_requested()) break;
      entry.paused = false;
      entry.status = "running";
      break;
    case Control::cancel:
      // Both under the lock that finish_entry takes, so the task's ending sees the stop
      // whenever it sees "cancelled". The stop's callbacks only mark the transfer and wake it.
      entry.status = "cancelled";
      entry.stop.request_stop();
      break;
  }
  return ok_reply();
}

}  // namespace

CommandResult start_download(const nlohmann::json& raw, const asio::any_io_executor& executor) {
  auto args = decode_or_400<DownloadArgs>(raw);
  if (!args) return std::unexpected(std::move(args).error());
  if (auto refused = refuse_nul("path", args->path); !refused)
    return std::unexpected(std::move(refused).error());
  std::string id = args->id ? *args->id : support::uuid_v4();

  const std::filesystem::path parent = std::filesystem::path(args->path).parent_path();
  if (!parent.empty()) {
    if (auto made = support::fs::create_dirs(parent); !made)
      return std::unexpected(internal_error_json(made.error().message));
  }

  std::stop_token token = register_download(id, args->url, args->path);
  spawn_download(executor, id, args->url, args->path, std::move(token));
  return nlohmann::json{{"id", id}, {"ok", true}};
}

namespace {

// A download's start, run on the blocking pool since making its folders may wait on a disk;
// the transfer itself runs on `executor`, the connection's.
struct StartOnPool {
  nlohmann::json args;
  asio::any_io_executor executor;
  CommandResult operator()() const { return start_download(args, executor); }
};

}  // namespace

asio::awaitable<CommandResult> download_model_to_path(nlohmann::json args,
                                                      std::shared_ptr<AppState>) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  StartOnPool start{std::move(args), std::move(executor)};
  co_return co_await support::run_blocking(std::move(start));
}

CommandResult download_progress(const nlohmann::json&) {
  nlohmann::json reply = nlohmann::json::object();
  downloads().with_locked([&reply](const Entries& entries) {
    for (const auto& [id, entry] : entries) {
      reply[id] = nlohmann::json{
          {"bytes", entry.bytes},
          {"error", entry.error ? nlohmann::json(*entry.error) : nlohmann::json(nullptr)},
          {"id", entry.id},
          {"path", entry.path},
          {"speed_bps", entry.speed_bps},
          {"status", entry.status},
          {"total", entry.total},
          {"url", entry.url},
      };
    }
  });
  return reply;
}

CommandResult pause_download(const nlohmann::json& args) { return control(args, Control::pause); }
CommandResult resume_download(const nlohmann::json& args) { return control(args, Control::resume); }
CommandResult cancel_download(const nlohmann::json& args) { return control(args, Control::cancel); }

}  // namespace nimo_bridge::commands
