/*
 * Implements the tracker's record, shared by every copy of a handle. Each change and read takes
 * the record's mutex, while the separate start mutex makes the running test and the start one
 * step. Also makes detached threads, failing the tracker when that fails, and renders a snapshot
 * as the status object.
 */
#include "install_state.h"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "support/log.h"

namespace nimo_bridge {

namespace {
constexpr std::string_view install_state_log = "nimo_bridge::install_state";
}

JobTracker::JobTracker() : shared_(std::make_shared<Shared>()) {}

bool JobTracker::is_running() const {
  std::lock_guard lock(shared_->mutex);
  // Only "installing" counts as running; "idle", "complete" and "error" all allow a new start.
  return shared_->state.status == "installing";
}

void JobTracker::start() const {
  std::lock_guard lock(shared_->mutex);
  shared_->state = JobState{.status = "installing"};
}

bool JobTracker::try_start() const {
  return try_start_if([] { return true; });
}

bool JobTracker::try_start_if(const std::function<bool()>& go_on) const {
  std::lock_guard start_lock(shared_->start_mutex);
  // The lock order is start mutex, then record mutex; go_on runs holding only the start mutex, so
  // it may call complete or fail, which take the record mutex alone.
  if (is_running() || !go_on()) return false;
  start();
  return true;
}

void JobTracker::push_line(std::string line) const {
  std::lock_guard lock(shared_->mutex);
  support::log::info(install_state_log, "[install] {}", line);
  auto& logs = shared_->state.logs;
  logs.push_back(std::move(line));
  // With 201 lines the first one is erased, keeping the latest 200; complete and fail append
  // without this trim.
  if (logs.size() > max_log_lines)
    logs.erase(logs.begin(), logs.begin() + std::ptrdiff_t(logs.size() - max_log_lines));
}

void JobTracker::complete(std::string message) const {
  std::lock_guard lock(shared_->mutex);
  shared_->state.status = "complete";
  shared_->state.logs.push_back(std::move(message));
}

void JobTracker::fail(std::string message) const {
  std::lock_guard lock(shared_->mutex);
  support::log::error(install_state_log, "[install] failed: {}", message);
  shared_->state.status = "error";
  shared_->state.logs.push_back("ERROR: " + message);
  shared_->state.error = std::move(message);
}

JobSnapshot JobTracker::snapshot() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state;
}

support::Result<void> start_detached_thread(std::function<void()> job) {
  try {
    // std::thread throws std::system_error when no thread can be made; its code becomes the error.
    std::thread(std::move(job)).detach();
  } catch (const std::system_error& error) {
    return std::unexpected(support::os_error(error.code().value()));
  }
  return {};
}

void run_on_own_thread(const JobTracker& tracker, std::function<void()> job,
                       ThreadStarter start_thread) {
  // Failing the tracker here keeps its status from reading "installing" with no thread behind it.
  if (auto started = start_thread(std::move(job)); !started)
    tracker.fail(fmt::format("{}: {}", thread_start_failure, started.error().message));
}

nlohmann::json install_status_json(const JobSnapshot& snapshot) {
  // The keys are written in alphabetical order, and an absent error becomes null.
  return {
      {"download_progress", snapshot.download_progress},
      {"download_speed", snapshot.download_speed},
      {"download_total", snapshot.download_total},
      {"error", snapshot.error ? nlohmann::json(*snapshot.error) : nlohmann::json(nullptr)},
      {"logs", snapshot.logs},
      {"status", snapshot.status},
  };
}

}  // namespace nimo_bridge
