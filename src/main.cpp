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

  Context runtime;
  auto work = asio::make_work_guard(runtime);
  const unsigned worker_count = std::max(2u, std::thread::hardware_concurrency());
  // Client connections are served on io_contexts of their own, one thread each: a connection
  // then never waits for the lock of a scheduler that every worker shares.
  std::vector<std::unique_ptr<Context>> connection_contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> connection_work;
  std::vector<asio::any_io_executor> connection_executors;
  for (unsigned i = 0; i < worker_count; ++i) {
    auto& context = connection_contexts.emplace_back(std::make_unique<Context>(1));
    connection_work.push_back(asio::make_work_guard(*context));
    connection_executors.push_back(context->get_executor());
  }
  support::set_connection_executors(std::move(connection_executors));
  std::vector<std::thread> workers;
  workers.emplace_back([&runtime] { runtime.run(); });
  auto stop = [&] {
    runtime.stop();
    for (auto& context : connection_contexts) context->stop();
    for (auto& worker : workers) worker.join();
    runtime.shutdown();
    for (auto& context : connection_contexts) context->shutdown();
    support::set_connection_executors({});
  };

  std::optional<CtrlC> interrupt;
  if (headless_requested()) interrupt.emplace(runtime);

  // The start-up runs on the first worker while this thread starts the others: the contexts
  // queue their work until their threads run, so nothing is lost to the order.
  auto startup = asio::co_spawn(runtime, nimo_bridge::run_bridge_server(), asio::use_future);
  for (unsigned i = 1; i < worker_count; ++i) workers.emplace_back([&runtime] { runtime.run(); });
  for (auto& context : connection_contexts)
    workers.emplace_back([&context = *context] { context.run(); });

  support::Result<nimo_bridge::BridgeIdentity> started;
  try {
    started = startup.get();
  } catch (const std::exception& e) {
    started = support::fail("{}", e.what());
  }
  if (!started) {
    stop();
    return std::unexpected(std::move(started).error());
  }

  if (interrupt) {
    interrupt->wait();
    stop();
    return {};
  }

  // The window system's loop takes the main thread; the workers keep serving meanwhile.
  auto shell = nimo_bridge::run_desktop_shell(std::move(*started));
  if (!shell) {
    support::log::error("nimo_bridge", "window loop failed: {}; falling back to headless wait",
                        shell.error().message);
    CtrlC(runtime).wait();
  } else if (*shell == nimo_bridge::ShellEnd::headless) {
    CtrlC(runtime).wait();
  }
  stop();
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
