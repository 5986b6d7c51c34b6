#include "commands/downloads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_cloud.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/result.h"
#include "support/uuid.h"
#include "test_env.h"

namespace nimo_bridge::commands {
namespace {

using test_support::eventually;
using test_support::slurp;

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint64_t MiB = 1024 * 1024;

std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

/// Bytes [from, from + count) of every served body: a sequence that never repeats, so a piece
/// that is lost, doubled or out of place shows.
std::string body_bytes(std::uint64_t from, std::uint64_t count) {
  std::string out(count, '\0');
  std::uint64_t block = ~0ull;
  std::uint64_t word = 0;
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint64_t i = from + k;
    if (i / 8 != block) word = mix(block = i / 8);
    out[k] = static_cast<char>(word >> (8 * (i % 8)));
  }
  return out;
}

/// The file holds exactly the first `size` bytes of the body.
testing::AssertionResult holds_body(const stdfs::path& path, std::uint64_t size) {
  const std::string content = slurp(path);
  if (content.size() != size)
    return testing::AssertionFailure()
           << path << " holds " << content.size() << " bytes, not " << size;
  const std::string expected = body_bytes(0, size);
  const auto [differs, _] = std::mismatch(content.begin(), content.end(), expected.begin());
  if (differs != content.end())
    return testing::AssertionFailure()
           << path << " differs at byte " << (differs - content.begin());
  return testing::AssertionSuccess();
}

/// What the server answers on one path.
struct Plan {
  unsigned status = 200;
  std::string reason = "OK";
  std::uint64_t size = 0;
  bool chunked = false;  // no Content-Length, chunked framing
  /// Body bytes sent at once before waiting for release(); the whole body when unset.
  std::optional<std::uint64_t> before_gate;
  /// While waiting for release(), send 4 KiB every 20 ms, so the client keeps receiving.
  bool drip = false;
  /// Close the connection after this many body bytes, short of what the head announced.
  std::optional<std::uint64_t> cut_at;
};

/// A local HTTP/1.1 file server on 127.0.0.1: one request per connection, each served on a
/// thread of its own by the plan of its path (404 for other paths), with a small send buffer so
/// that a client which stops reading holds the server back.
class FileServer {
 public:
  explicit FileServer(std::map<std::string, Plan> plans) : plans_(std::move(plans)) {}
  ~FileServer() { stopping_ = true; }  // before server_ joins the connection threads

  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  [[nodiscard]] std::string url(std::string_view target) const { return server_.url(target); }
  /// Lets every gated answer send the rest of its body.
  void release() { released_ = true; }
  [[nodiscard]] std::uint64_t body_sent() const { return body_sent_.load(); }
  [[nodiscard]] int connections() const { return server_.connections(); }
  /// Connections the server is done with (answer sent, or the client went away).
  [[nodiscard]] int finished() const { return server_.finished(); }
  [[nodiscard]] std::vector<test_support::SeenRequest> requests() const {
    return server_.requests();
  }

 private:
  void serve(test_support::HttpConnection& connection) {
    const auto request = connection.read_request();
    if (!request) return;
    const auto found = plans_.find(request->target);
    const Plan plan =
        found != plans_.end() ? found->second : Plan{.status = 404, .reason = "Not Found"};

    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", plan.status, plan.reason);
    head += plan.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                         : fmt::format("Content-Length: {}\r\n", plan.size);
    head += "Connection: close\r\n\r\n";
    if (!connection.send(head)) return;

    const std::uint64_t limit = plan.cut_at.value_or(plan.size);
    std::uint64_t position = 0;
    auto send_piece = [&](std::uint64_t length) {
      const std::string data = body_bytes(position, length);
      if (!connection.send(plan.chunked ? test_support::chunk(data) : data)) return false;
      position += length;
      body_sent_ += length;
      return true;
    };
    auto send_until = [&](std::uint64_t end) {
      while (position < end)
        if (!send_piece(std::min<std::uint64_t>(64 * 1024, end - position))) return false;
      return true;
    };

    if (!send_until(std::min(plan.before_gate.value_or(limit), limit))) return;
    while (plan.before_gate && !released_ && !stopping_) {
      if (plan.drip && position < limit &&
          !send_piece(std::min<std::uint64_t>(4096, limit - position)))
        return;
      std::this_thread::sleep_for(20ms);
    }
    if (!send_until(limit)) return;
    if (plan.chunked && !plan.cut_at) connection.send("0\r\n\r\n");
  }

  const std::map<std::string, Plan> plans_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> released_{false};
  std::atomic<std::uint64_t> body_sent_{0};
  // Last: its threads use the members above.
  test_support::LocalHttpServer server_{
      [this](test_support::HttpConnection& connection) { serve(connection); },
      {.send_buffer = 64 * 1024}};
};

/// Polls `probe` until it holds; false after 30 s (a hung download fails instead of hanging).
json entry_of(const std::string& id) {
  const CommandResult all = download_progress(nullptr);
  if (!all || !all->contains(id)) return nullptr;
  return all->at(id);
}

std::string status_of(const std::string& id) {
  const json entry = entry_of(id);
  return entry.is_object() ? entry.at("status").get<std::string>() : "";
}

/// Download tasks run on an io_context with worker threads, as on the bridge's runtime. Every
/// download a test starts is cancelled before the workers are joined, so none outlives the test.
class Downloads : public ::testing::Test {
 protected:
  Downloads() {
    for (int i = 0; i < 3; ++i) workers_.emplace_back([this] { io_.run(); });
  }

  ~Downloads() override {
    for (const std::string& id : started_) (void)cancel_download(json{{"id", id}});
    work_.reset();
    for (std::thread& worker : workers_) worker.join();
  }

  CommandResult start(json args) {
    CommandResult reply =
        asio::co_spawn(io_, download_model_to_path(std::move(args), nullptr), asio::use_future)
            .get();
    if (reply && reply->contains("id")) started_.push_back(reply->at("id").get<std::string>());
    return reply;
  }

  /// Starts a download that must be accepted, under a fresh id.
  std::string start_ok(const std::string& url, const stdfs::path& path) {
    const std::string id = "dl-" + support::uuid_v4();
    const CommandResult reply = start(json{{"url", url}, {"path", path.string()}, {"id", id}});
    EXPECT_EQ(reply, CommandResult(json{{"id", id}, {"ok", true}}));
    return id;
  }

  /// The entry once its task has ended (its status is neither "running" nor "paused").
  json finished_entry(const std::string& id) {
    EXPECT_TRUE(eventually(
        [&] {
          const std::string status = status_of(id);
          return status != "running" && status != "paused";
        },
        30s))
        << "download " << id << " did not end";
    return entry_of(id);
  }

  TempHome home_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> workers_;
  std::vector<std::string> started_;
};

const CommandResult ok = json{{"ok", true}};

TEST_F(Downloads, WholeBodyLandsInTheFileWithItsCounters) {
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
    const std::uint64_t size = 4 * MiB + 123;
    FileServer server({{"/model.bin", Plan{.size = size, .chunked = chunked}}});
    // The folders above the destination do not exist yet.
    const stdfs::path path = home_.path() / "models" / (chunked ? "c" : "l") / "deep" / "model.bin";
    const std::string id = start_ok(server.url("/model.bin"), path);

    const json entry = finished_entry(id);
    EXPECT_EQ(entry, (json{{"bytes", size},
                           {"error", nullptr},
                           {"id", id},
                           {"path", path.string()},
                           {"speed_bps", entry.value("speed_bps", 0u)},
                           {"status", "done"},
                           {"total", chunked ? 0 : size},
                           {"url", server.url("/model.bin")}}));
    EXPECT_TRUE(holds_body(path, size));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("user-agent"), "nimo-bridge/0.1");
    EXPECT_TRUE(requests[0].values("range").empty());
  }
}

TEST_F(Downloads, CountersArePublishedWhileDataFlows) {
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
    const std::uint64_t size = 4 * MiB;
    FileServer server(
        {{"/drip", Plan{.size = size, .chunked = chunked, .before_gate = MiB, .drip = true}}});
    const stdfs::path path = home_.path() / (chunked ? "c.bin" : "l.bin");
    const std::string id = start_ok(server.url("/drip"), path);

    ASSERT_TRUE(eventually([&] { return entry_of(id).value("bytes", 0u) > 0; }, 30s));
    const json during = entry_of(id);
    EXPECT_EQ(during["status"], "running");
    EXPECT_GE(during["bytes"].get<std::uint64_t>(), MiB);
    EXPECT_LT(during["bytes"].get<std::uint64_t>(), size);
    EXPECT_GT(during["speed_bps"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(during["total"], chunked ? 0 : size);

    server.release();
    const json after = finished_entry(id);
    EXPECT_EQ(after["status"], "done");
    EXPECT_EQ(after["bytes"], size);
    EXPECT_EQ(after["total"], chunked ? 0 : size);
    EXPECT_TRUE(holds_body(path, size));
  }
}

TEST_F(Downloads, PauseStopsReadingAndResumeGoesOnInTheSameConnection) {
  // Far more than the socket buffers and the client's own buffer can hold, so the server can
  // only send it all if the paused download keeps reading.
  const std::uint64_t size = 64 * MiB;
  FileServer server({{"/big", Plan{.size = size, .before_gate = MiB}}});
  const stdfs::path path = home_.path() / "big.bin";
  const std::string id = start_ok(server.url("/big"), path);

  ASSERT_TRUE(eventually([&] { return server.body_sent() >= MiB; }, 30s));
  EXPECT_EQ(pause_download(json{{"id", id}}), ok);
  EXPECT_EQ(status_of(id), "paused");
  server.release();

  // The server is held back once the buffers between it and the paused task are full.
  std::uint64_t sent = 0;
  int steady = 0;
  ASSERT_TRUE(eventually(
      [&] {
        const std::uint64_t now = server.body_sent();
        steady = now == sent ? steady + 1 : 0;
        sent = now;
        std::this_thread::sleep_for(50ms);
        return steady >= 10;
      },
      30s));
  EXPECT_LT(sent, size);
  const auto held = stdfs::file_size(path);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(stdfs::file_size(path), held) << "the file grew while paused";
  EXPECT_LT(held, size);
  EXPECT_EQ(status_of(id), "paused");

  EXPECT_EQ(resume_download(json{{"id", id}}), ok);
  EXPECT_EQ(status_of(id), "running");
  const json entry = finished_entry(id);
  EXPECT_EQ(entry["status"], "done");
  EXPECT_EQ(entry["bytes"], size);
  EXPECT_TRUE(holds_body(path, size));
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(Downloads, CancelEndsTheTaskAndKeepsThePartialFile) {
  for (const bool paused_first : {false, true}) {
    SCOPED_TRACE(paused_first ? "cancelled while paused" : "cancelled while running");
    const std::uint64_t size = 4 * MiB;
    FileServer server({{"/drip", Plan{.size = size, .before_gate = MiB, .drip = true}}});
    const stdfs::path path = home_.path() / (paused_first ? "paused.bin" : "running.bin");
    const std::string id = start_ok(server.url("/drip"), path);
    ASSERT_TRUE(eventually([&] { return entry_of(id).value("bytes", 0u) > 0; }, 30s));
    if (paused_first) {
      EXPECT_EQ(pause_download(json{{"id", id}}), ok);
    }

    EXPECT_EQ(cancel_download(json{{"id", id}}), ok);
    EXPECT_EQ(status_of(id), "cancelled");
    // The task ends and drops its connection, which the dripping server notices.
    ASSERT_TRUE(eventually([&] { return server.finished() == 1; }, 30s));
    EXPECT_EQ(status_of(id), "cancelled");

    const auto kept = stdfs::file_size(path);
    EXPECT_GE(kept, MiB);
    EXPECT_LT(kept, size);
    EXPECT_TRUE(holds_body(path, kept));

    // Nothing runs for it any more, so it cannot be resumed or paused.
    EXPECT_EQ(resume_download(json{{"id", id}}), ok);
    EXPECT_EQ(pause_download(json{{"id", id}}), ok);
    EXPECT_EQ(status_of(id), "cancelled");
  }
}

/// Where a stalling answer stops until release(): the places a cancel can find a task waiting.
enum class Stall {
  before_head,  // the request is read and nothing is answered
  mid_body,     // the head and a first piece are sent, the rest is held back
  before_end,   // the whole body is sent slowly in chunks, and the last chunk is held back
};

/// Serves one download that stalls as told until release(), then finishes its answer as if
/// nothing had happened. It notes when the client closes the connection, whatever it is sending.
class StallingServer {
 public:
  static constexpr std::uint64_t first_piece = 16 * 1024;
  static constexpr std::uint64_t size = 64 * 1024;
  static constexpr std::uint64_t chunk_size = 8 * 1024;

  explicit StallingServer(Stall stall) : stall_(stall) {}
  ~StallingServer() { release(); }  // before server_ joins the connection threads

  StallingServer(const StallingServer&) = delete;
  StallingServer& operator=(const StallingServer&) = delete;

  [[nodiscard]] std::string url() const { return server_.url("/model.bin"); }
  /// The body bytes the client has been sent by the time the answer stalls.
  [[nodiscard]] std::uint64_t sent_before_stall() const {
    switch (stall_) {
      case Stall::before_head:
        return 0;
      case Stall::mid_body:
        return first_piece;
      case Stall::before_end:
        return size;
    }
    return 0;
  }
  /// Raised once the answer has stalled.
  [[nodiscard]] const test_support::Signal& stalled() const { return stalled_; }
  /// Raised once the client has closed the connection.
  [[nodiscard]] const test_support::Signal& closed() const { return closed_; }
  void release() { released_.raise(); }

 private:
  void serve(test_support::HttpConnection& connection) {
    if (!connection.read_request()) return;
    std::thread watcher([&] {
      connection.wait_closed();
      closed_.raise();
    });
    const std::string length_head =
        fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", size);
    switch (stall_) {
      case Stall::before_head:
        stalled_.raise();
        released_.wait();
        connection.send(length_head + body_bytes(0, size));
        break;
      case Stall::mid_body:
        connection.send(length_head + body_bytes(0, first_piece));
        stalled_.raise();
        released_.wait();
        connection.send(body_bytes(first_piece, size - first_piece));
        break;
      case Stall::before_end:
        connection.send(
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
        for (std::uint64_t at = 0; at < size; at += chunk_size) {
          connection.send(test_support::chunk(body_bytes(at, chunk_size)));
          std::this_thread::sleep_for(25ms);
        }
        stalled_.raise();
        released_.wait();
        connection.send("0\r\n\r\n");
        break;
    }
    watcher.join();
  }

  const Stall stall_;
  test_support::Signal stalled_;
  test_support::Signal released_;
  test_support::Signal closed_;
  // Last: its threads use the members above.
  test_support::LocalHttpServer server_{
      [this](test_support::HttpConnection& connection) { serve(connection); }};
};

TEST_F(Downloads, CancelEndsTheTransferWhereverItWaitsAndStaysCancelled) {
  const std::pair<Stall, const char*> stalls[] = {
      {Stall::before_head, "no response head"},
      {Stall::mid_body, "a body that stalls"},
      {Stall::before_end, "a body whose end is late"},
  };
  for (const auto& [stall, name] : stalls) {
    SCOPED_TRACE(name);
    StallingServer server(stall);
    const stdfs::path path = home_.path() / fmt::format("stall-{}.bin", static_cast<int>(stall));
    const std::string id = start_ok(server.url(), path);
    ASSERT_TRUE(server.stalled().wait());
    // The task has taken everything that was sent and waits for more.
    const std::uint64_t sent = server.sent_before_stall();
    if (sent > 0) {
      ASSERT_TRUE(
          eventually([&] { return stdfs::exists(path) && stdfs::file_size(path) == sent; }, 30s));
    }

    EXPECT_EQ(cancel_download(json{{"id", id}}), ok);
    EXPECT_EQ(status_of(id), "cancelled");
    EXPECT_TRUE(server.closed().wait(1s)) << "the connection stayed open after the cancel";

    // The server goes on to the end of its answer; the download still reads as cancelled.
    server.release();
    std::vector<std::string> seen;
    for (int look = 0; look < 10; ++look) {
      seen.push_back(status_of(id));
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(seen, std::vector<std::string>(10, "cancelled"));
    EXPECT_EQ(entry_of(id)["error"], nullptr);
    // The file holds what had arrived; none is made when no answer had begun.
    if (sent > 0) {
      EXPECT_TRUE(holds_body(path, sent));
    } else {
      EXPECT_FALSE(stdfs::exists(path));
    }
  }
}

TEST_F(Downloads, CancelledTaskThatHasNotEndedCannotBePausedOrResumed) {
  StallingServer server(Stall::mid_body);
  const stdfs::path path = home_.path() / "held.bin";
  const std::string id = start_ok(server.url(), path);
  ASSERT_TRUE(server.stalled().wait());
  ASSERT_TRUE(eventually([&] {
    return stdfs::exists(path) && stdfs::file_size(path) == StallingServer::first_piece;
  }));

  // Every worker of the runtime is held, so the cancelled task cannot run on to its end. The
  // hold is shared with the workers: one may still be on its way out of the wait when the test
  // ends.
  struct Hold {
    test_support::Signal let_go;
    std::atomic<int> held{0};
  };
  auto hold = std::make_shared<Hold>();
  for (std::size_t i = 0; i < workers_.size(); ++i)
    asio::post(io_, [hold] {
      ++hold->held;
      hold->let_go.wait();
    });
  ASSERT_TRUE(eventually([&] { return hold->held.load() == static_cast<int>(workers_.size()); }));

  EXPECT_EQ(cancel_download(json{{"id", id}}), ok);
  for (const auto command : {pause_download, resume_download, pause_download}) {
    EXPECT_EQ(command(json{{"id", id}}), ok);
    EXPECT_EQ(status_of(id), "cancelled");
  }

  hold->let_go.raise();
  EXPECT_TRUE(server.closed().wait(5s));
  for (const auto command : {resume_download, pause_download}) {
    EXPECT_EQ(command(json{{"id", id}}), ok);
    EXPECT_EQ(status_of(id), "cancelled");
  }
}

TEST_F(Downloads, FinishedDownloadKeepsItsOutcome) {
  FileServer server({{"/small", Plan{.size = 1000}}});
  const stdfs::path path = home_.path() / "small.bin";
  const std::string id = start_ok(server.url("/small"), path);
  ASSERT_EQ(finished_entry(id)["status"], "done");

  for (const auto command : {pause_download, resume_download, cancel_download}) {
    EXPECT_EQ(command(json{{"id", id}}), ok);
    EXPECT_EQ(status_of(id), "done");
  }
  EXPECT_TRUE(holds_body(path, 1000));
}

TEST_F(Downloads, FailuresEndAsErrorsWithTheirMessage) {
  FileServer server({
      {"/gone", Plan{.status = 404, .reason = "Nope", .size = 4}},
      {"/broken", Plan{.status = 500, .reason = "Internal Server Error", .size = 4}},
      {"/odd", Plan{.status = 520, .reason = "Whatever", .size = 4}},
      {"/cut", Plan{.size = 4 * MiB, .cut_at = MiB}},
      {"/cut-chunked", Plan{.size = 4 * MiB, .chunked = true, .cut_at = MiB}},
      {"/fine", Plan{.size = 100}},
  });
  const stdfs::path folder = home_.path() / "a-folder";
  stdfs::create_directories(folder);
  struct Case {
    std::string url;
    stdfs::path path;
    std::string error;  // the whole message, or its start when it ends in "…"
  };
  const Case cases[] = {
      {server.url("/gone"), home_.path() / "gone.bin", "HTTP 404 Not Found"},
      {server.url("/broken"), home_.path() / "broken.bin", "HTTP 500 Internal Server Error"},
      {server.url("/odd"), home_.path() / "odd.bin", "HTTP 520 <unknown status code>"},
      {server.url("/cut"), home_.path() / "cut.bin", "read: …"},
      {server.url("/cut-chunked"), home_.path() / "cut-chunked.bin", "read: …"},
      {fmt::format("http://127.0.0.1:{}/x", test_support::closed_port()),
       home_.path() / "refused.bin", "connect: …"},
      {"http://[::1/x", home_.path() / "unparsable.bin", "connect: …"},
      {server.url("/fine"), folder, "create file: " + support::os_error_text(EISDIR)},
  };
  // An HTTP error leaves an existing file alone.
  for (const char* name : {"gone.bin", "broken.bin"})
    std::ofstream(home_.path() / name) << "keep me";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string id = start_ok(c.url, c.path);
    const json entry = finished_entry(id);
    EXPECT_EQ(entry["status"], "error");
    ASSERT_TRUE(entry["error"].is_string());
    const std::string error = entry["error"];
    if (c.error.ends_with("…"))
      EXPECT_TRUE(
          error.starts_with(c.error.substr(0, c.error.size() - std::string_view("…").size())) &&
          error.size() > c.error.size())
          << error;
    else
      EXPECT_EQ(error, c.error);

    // A failure stays visible as one.
    EXPECT_EQ(resume_download(json{{"id", id}}), ok);
    EXPECT_EQ(status_of(id), "error");
  }
  EXPECT_EQ(slurp(home_.path() / "gone.bin"), "keep me");
  EXPECT_EQ(slurp(home_.path() / "broken.bin"), "keep me");
  EXPECT_FALSE(stdfs::exists(home_.path() / "odd.bin"));
}

/// A FIFO made for a test. Going out of scope it is opened for reading once, so that a writer
/// waiting in its open (the fault the tests look for) is let go instead of holding its thread.
class TestFifo {
 public:
  explicit TestFifo(stdfs::path path) : path_(std::move(path)) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0) << path_;
  }
  ~TestFifo() {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  TestFifo(const TestFifo&) = delete;
  TestFifo& operator=(const TestFifo&) = delete;
  [[nodiscard]] const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

TEST_F(Downloads, OnlyARegularFileIsWrittenAndNothingWaitsForAReader) {
  FileServer server({{"/body", Plan{.size = 300'000}}});
  const TestFifo fifo(home_.path() / "fifo");
  stdfs::create_symlink(fifo.path(), home_.path() / "link-to-fifo");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (home_.path() / "socket").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // A longer file already there is replaced whole; a link to a file is written through.
  std::ofstream(home_.path() / "longer.bin") << std::string(MiB, 'x');
  std::ofstream(home_.path() / "target.bin") << "t";
  stdfs::create_symlink(home_.path() / "target.bin", home_.path() / "link-to-file");

  struct Case {
    stdfs::path path;
    std::optional<std::string> error;  // none: the download is done
  };
  const Case cases[] = {
      {fifo.path(), "create file: not a regular file (FIFO)"},
      {home_.path() / "link-to-fifo", "create file: not a regular file (FIFO)"},
      {socket_path, "create file: not a regular file (socket)"},
      {"/dev/null", "create file: not a regular file (character device)"},
      {home_.path() / "new.bin", std::nullopt},
      {home_.path() / "longer.bin", std::nullopt},
      {home_.path() / "link-to-file", std::nullopt},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) ids.push_back(start_ok(server.url("/body"), c.path));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].path.string());
    const json entry = finished_entry(ids[i]);
    if (cases[i].error) {
      EXPECT_EQ(entry["status"], "error");
      EXPECT_EQ(entry["error"], *cases[i].error);
    } else {
      EXPECT_EQ(entry["status"], "done");
      EXPECT_TRUE(holds_body(cases[i].path, 300'000));
    }
  }
  EXPECT_TRUE(stdfs::is_symlink(home_.path() / "link-to-file"));
  EXPECT_TRUE(stdfs::is_fifo(fifo.path()));
  ::close(listener);
}

TEST_F(Downloads, SameIdReplacesTheEntryAndStopsTheEarlierTask) {
  FileServer slow({{"/first", Plan{.size = 4 * MiB, .before_gate = MiB, .drip = true}}});
  FileServer fast({{"/second", Plan{.size = MiB}}});
  const std::string id = "dl-" + support::uuid_v4();
  const stdfs::path first = home_.path() / "first.bin";
  const stdfs::path second = home_.path() / "second.bin";
  ASSERT_TRUE(start(json{{"url", slow.url("/first")}, {"path", first.string()}, {"id", id}}));
  ASSERT_TRUE(eventually([&] { return entry_of(id).value("bytes", 0u) > 0; }, 30s));

  ASSERT_TRUE(start(json{{"url", fast.url("/second")}, {"path", second.string()}, {"id", id}}));
  const json done = finished_entry(id);
  EXPECT_EQ(done["status"], "done");
  EXPECT_EQ(done["path"], second.string());
  EXPECT_EQ(done["bytes"], MiB);

  // The first task stops and reports nothing into the new entry.
  ASSERT_TRUE(eventually([&] { return slow.finished() == 1; }, 30s));
  EXPECT_EQ(entry_of(id), done);
  EXPECT_LT(stdfs::file_size(first), 4 * MiB);
  EXPECT_TRUE(holds_body(second, MiB));
}

TEST_F(Downloads, DownloadWithoutIdGetsAFreshUuid) {
  FileServer server({{"/f", Plan{.size = 10}}});
  const stdfs::path path = home_.path() / "f.bin";
  // The array form, with the optional id left out.
  const CommandResult reply = start(json::array({server.url("/f"), path.string()}));
  ASSERT_TRUE(reply) << reply.error().message;
  const std::string id = reply->at("id");
  EXPECT_TRUE(
      RE2::FullMatch(id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << id;
  EXPECT_EQ(finished_entry(id)["status"], "done");
  EXPECT_EQ(cancel_download(json{{"id", id}}), ok);
  EXPECT_TRUE(holds_body(path, 10));
}

TEST_F(Downloads, FolderThatCannotBeCreatedIs500AndRegistersNothing) {
  std::ofstream(home_.path() / "plain-file") << "x";
  const std::string id = "dl-" + support::uuid_v4();
  const CommandResult reply =
      start(json{{"url", "http://127.0.0.1:1/x"},
                 {"path", (home_.path() / "plain-file" / "sub" / "m.bin").string()},
                 {"id", id}});
  EXPECT_EQ(reply,
            CommandResult(std::unexpected(internal_error_json(support::os_error_text(ENOTDIR)))));
  EXPECT_EQ(entry_of(id), nullptr);
}

TEST(DownloadCommands, BadArgumentsAndUnknownIds) {
  asio::io_context never_run;
  const std::string nul_path("a\0b", 3);
  const std::pair<json, std::string> bad_downloads[] = {
      {nullptr, "invalid type: null, expected struct DownloadArgs"},
      {json::array({"u"}), "invalid length 1, expected struct DownloadArgs with 3 elements"},
      {json{{"url", "u"}}, "missing field `path`"},
      {json{{"url", 5}, {"path", "p"}}, "invalid type: integer `5`, expected a string"},
      {json{{"url", "u"}, {"path", nul_path}}, "path must not contain NUL characters"},
  };
  for (const auto& [args, message] : bad_downloads) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(start_download(args, never_run.get_executor()),
              CommandResult(std::unexpected(bad_request_json(message))));
  }
  EXPECT_EQ(never_run.poll(), 0u) << "a refused download started a task";

  const std::string unknown = "no-such-" + support::uuid_v4();
  for (const auto command : {pause_download, resume_download, cancel_download}) {
    EXPECT_EQ(command(nullptr), CommandResult(std::unexpected(bad_request_json(
                                    "invalid type: null, expected struct IdArgs"))));
    EXPECT_EQ(command(json::object()),
              CommandResult(std::unexpected(bad_request_json("missing field `id`"))));
    EXPECT_EQ(command(json{{"id", unknown}}),
              CommandResult(std::unexpected(not_found_json("no download " + unknown))));
  }
  EXPECT_FALSE(download_progress(nullptr)->contains(unknown));
}

}  // namespace
}  // namespace nimo_bridge::commands
