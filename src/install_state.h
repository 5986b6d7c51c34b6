#pragma once
// Install trackers: the shared progress record of one long-running job (an installer or the
// video generation), written by the job's thread and polled by a status command.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimo_bridge {

struct InstallState {
  std::string status = "idle";  // "idle", "installing", "complete" or "error"
  std::vector<std::string> logs;
  std::uint64_t download_progress = 0;
  std::uint64_t download_total = 0;
  std::uint64_t download_speed = 0;
  std::optional<std::string> error;
};

using InstallSnapshot = InstallState;

/// A shared handle: copies share one record behind one mutex. The handle itself never
/// changes, so its operations are const even when they change the record.
class InstallTracker {
 public:
  /// Progress lines kept by push_line; closing lines are appended beyond it.
  static constexpr std::size_t max_log_lines = 200;

  InstallTracker();

  [[nodiscard]] bool is_installing() const;
  /// Resets the record for a new run: "installing", empty log, no error.
  void start() const;
  /// Tests for a running job and starts a new one in one step; false when one is running.
  [[nodiscard]] bool try_start() const;
  /// Logs "[install] {line}" and appends it, keeping the latest 200 lines.
  void push_line(std::string line) const;
  /// "complete", the message appended untrimmed; the error is left as it was.
  void complete(std::string message) const;
  /// Logs "[install] failed: {message}"; "error", the error set, "ERROR: {message}" appended.
  void fail(std::string message) const;
  [[nodiscard]] InstallSnapshot snapshot() const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    InstallState state;
  };
  std::shared_ptr<Shared> shared_;
};

/// The status object of every install-status command (keys sorted).
[[nodiscard]] nlohmann::json install_status_json(const InstallSnapshot& snapshot);

}  // namespace nimo_bridge
