// The program's entry: logging, the runtime, the start-up, then the desktop shell on the main
// thread or the headless wait.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include "bridge_window.h"
#include "startup.h"
#include "support/log.h"
#include "support/result.h"
#include "support/runtime.h"
#include "support/sys/fd.h"
#include "support/text.h"

namespace {

namespace asio = boost::asio;

// The contexts hold each other's objects (a socket accepted on the runtime for a connection
// context, connections holding the server and its acceptor), so every one of them drops its
// pending work (shutdown) before any of them is destroyed.
class Context : public asio::io_context {
 public:
  using asio::io_context::io_context;
  using asio::io_context::shutdown;
};

// The io_contexts the bridge runs on and their threads: the shared runtime, run by every worker,
// and one context per worker for client connections, each run by one thread of its own so that
// a connection never waits for the lock of a scheduler that every worker shares. The contexts
// keep their work until their threads run, so nothing is lost to the order of the starts.
class Runtime {
 public:
  explicit Runtime(unsigned worker_count) : worker_count_(worker_count) {
    std::vector<asio::any_io_executor> connection_executors;
    for (unsigned i = 0; i < worker_count_; ++i) {
      auto& context = connection_contexts_.emplace_back(std::make_unique<Context>(1));
      connection_work_.push_back(asio::make_work_guard(*context));
      connection_executors.push_back(context->get_executor());
    }
    support::set_connection_executors(std::move(connection_executors));
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() { stop(); }

  [[nodiscard]] asio::io_context& shared() { return runtime_; }

  // One worker of the shared runtime, so that work posted now begins at once.
  void start_first_worker() {
    workers_.emplace_back([this] { runtime_.run(); });
  }
  // The other workers of the shared runtime, then the connection threads.
  void start_other_workers() {
    for (unsigned i = 1; i < worker_count_; ++i) workers_.emplace_back([this] { runtime_.run(); });
    for (auto& context : connection_contexts_)
      workers_.emplace_back([&context = *context] { context.run(); });
  }

  // Stops every context, joins the threads and drops the work left; the first call does it.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    runtime_.stop();
    for (auto& context : connection_contexts_) context->stop();
    for (auto& worker : workers_) worker.join();
    runtime_.shutdown();
    for (auto& context : connection_contexts_) context->shutdown();
    support::set_connection_executors({});
  }

 private:
  const unsigned worker_count_;
  Context runtime_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ =
      asio::make_work_guard(runtime_);
  std::vector<std::unique_ptr<Context>> connection_contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> connection_work_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

// The interrupt, caught from the moment this exists: a Ctrl-C that comes while the start-up is
// still finishing is not lost (nor does it kill the process before the wait begins).
class CtrlC {
 public:
  explicit CtrlC(asio::io_context& runtime) : signals_(runtime) {
    boost::system::error_code ec;
    signals_.add(SIGINT, ec);
    installed_ = !ec;
    if (installed_)
      signals_.async_wait([this](const boost::system::error_code&, int) { done_.set_value(); });
  }
  // Completes on SIGINT, or at once when the handler could not be installed.
  void wait() {
    if (installed_) done_.get_future().wait();
  }

 private:
  asio::signal_set signals_;
  std::promise<void> done_;
  bool installed_ = false;
};

// NIMO_BRIDGE_NO_WINDOW set to any text (the empty one included) runs without window and tray.
bool headless_requested() {
  const char* value = std::getenv("NIMO_BRIDGE_NO_WINDOW");
  return value && support::text::is_valid_utf8(value);
}

support::Result<void> run_main() {
  support::log::init(support::log::options_from_env());
  // Writes to a peer that went away must fail with EPIPE, not end the bridge.
  support::sys::ignore_broken_pipes();
  // A full server holds 2048 client connections, each of which may hold one to a back-end as
  // well: the usual soft limit of 1024 descriptors would run out before the connection cap.
  if (auto raised = support::sys::raise_descriptor_limit(8192); !raised)
    support::log::debug("nimo_bridge", "descriptor limit unchanged: {}", raised.error().message);

  Runtime runtime(std::max(2u, std::thread::hardware_concurrency()));
  runtime.start_first_worker();

  std::optional<CtrlC> interrupt;
  if (headless_requested()) interrupt.emplace(runtime.shared());

  // The start-up runs on the first worker while this thread starts the others.
  auto startup =
      asio::co_spawn(runtime.shared(), nimo_bridge::run_bridge_server(), asio::use_future);
  runtime.start_other_workers();

  support::Result<nimo_bridge::BridgeIdentity> started;
  try {
    started = startup.get();
  } catch (const std::exception& e) {
    started = support::fail("{}", e.what());
  }
  if (!started) {
    runtime.stop();
    return std::unexpected(std::move(started).error());
  }

  if (interrupt) {
    interrupt->wait();
    runtime.stop();
    return {};
  }

  // The window system's loop takes the main thread; the workers keep serving meanwhile.
  auto shell = nimo_bridge::run_desktop_shell(std::move(*started));
  if (!shell) {
    support::log::error("nimo_bridge", "window loop failed: {}; falling back to headless wait",
                        shell.error().message);
    CtrlC(runtime.shared()).wait();
  } else if (*shell == nimo_bridge::ShellEnd::headless) {
    CtrlC(runtime.shared()).wait();
  }
  runtime.stop();
  return {};
}

}  // namespace

// An exception out of here is a fault of ours: std::terminate keeps it loud, with a core.
int main() {  // NOLINT(bugprone-exception-escape)
  auto result = run_main();
  if (!result) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\n", result.error().message.c_str());
    return 1;
  }
  return 0;
}
