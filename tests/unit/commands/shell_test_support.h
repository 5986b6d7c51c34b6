#pragma once
// Fixtures for the shell command tests: a runtime on worker threads, and a check that a test
// leaves no child process (running or zombie) of the test process behind.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "support/eventually.h"
#include "support/temp_dir.h"

namespace shell_test {

using namespace std::chrono_literals;

using test_support::eventually;

/// The pids of every process whose parent is this process, zombies included.
inline std::set<int> child_pids() {
  std::set<int> found;
  const int self = static_cast<int>(::getpid());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == self) found.insert(std::stoi(name));
  }
  return found;
}

/// An io_context run by two worker threads, as the bridge's runtime is.
class Runtime {
 public:
  Runtime() : guard_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) workers_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& worker : workers_) worker.join();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
};

using test_support::TempDir;

}  // namespace shell_test
