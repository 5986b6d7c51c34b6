#include "commands/process.h"

#include <array>
#include <chrono>
#include <csignal>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "support/text.h"

namespace nimo_bridge {
namespace {

using support::sys::Child;
using support::sys::PipeReader;
using support::text::lossy_utf8;

constexpr std::size_t read_chunk = 8 * 1024;
// The most of one line that is kept while its end has not come.
constexpr std::size_t max_line_bytes = 64 * 1024;
constexpr auto group_term_grace = std::chrono::milliseconds(800);

}  // namespace

void pump_child_output(JobTracker tracker, std::optional<PipeReader> stream) {
  if (!stream) return;
  std::array<char, read_chunk> buffer;
  std::string pending;
  for (;;) {
    auto n = stream->read_some(buffer);
    if (!n) return;  // the rest of the stream, the unfinished line included, is lost
    if (*n == 0) break;
    // Only the new bytes can hold a line feed; the pending part was searched before.
    std::size_t search_from = pending.size();
    pending.append(buffer.data(), *n);
    std::size_t line_start = 0;
    for (std::size_t feed; (feed = pending.find('\n', search_from)) != std::string::npos;) {
      std::size_t line_end = feed;
      if (line_end > line_start && pending[line_end - 1] == '\r') --line_end;
      tracker.push_line(
          lossy_utf8(std::string_view(pending).substr(line_start, line_end - line_start)));
      line_start = feed + 1;
      search_from = line_start;
    }
    pending.erase(0, line_start);
    // A line that does not end (a progress bar redrawn with carriage returns) keeps its last
    // bytes only, from a character's start.
    if (pending.size() > max_line_bytes)
      pending.erase(0, support::text::utf8_next_start(pending, pending.size() - max_line_bytes));
  }
  if (!pending.empty()) tracker.push_line(lossy_utf8(pending));
}

support::Result<ChildOutput> ChildOutput::start(JobTracker tracker, std::optional<PipeReader> out,
                                                std::optional<PipeReader> err) {
  ChildOutput output;
  const std::shared_ptr<Shared>& shared = output.shared_;
  for (std::optional<PipeReader>* stream : {&out, &err}) {
    {
      std::lock_guard lock(shared->mutex);
      ++shared->running;
    }
    try {
      std::thread([tracker, stream = std::move(*stream), shared]() mutable {
        pump_child_output(std::move(tracker), std::move(stream));
        std::lock_guard lock(shared->mutex);
        --shared->running;
        shared->ended.notify_all();
      }).detach();
    } catch (const std::system_error& error) {
      std::lock_guard lock(shared->mutex);
      --shared->running;
      return std::unexpected(support::os_error(error.code().value()));
    }
  }
  return output;
}

void ChildOutput::drained() const {
  std::unique_lock lock(shared_->mutex);
  shared_->ended.wait(lock, [this] { return shared_->running == 0; });
}

bool ChildOutput::drained(std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->ended.wait_for(lock, limit, [this] { return shared_->running == 0; });
}

support::Result<support::sys::ExitStatus> run_piped_to_status(const JobTracker& tracker,
                                                              support::sys::Command command,
                                                              std::string_view spawn_context) {
  command.std_out = support::sys::Stdio::pipe();
  command.std_err = support::sys::Stdio::pipe();
  auto child = support::sys::spawn(command);
  if (!child) return std::unexpected(child.error().context(spawn_context));

  auto output = ChildOutput::start(tracker, child->take_stdout(), child->take_stderr());
  if (!output) {
    // A stream nobody reads would stall the child, so it is not left running. A reader that
    // did start ends when the pipe closes; it is not waited for.
    (void)child->kill(SIGKILL);
    (void)child->wait();
    return std::unexpected(output.error().context(spawn_context));
  }

  auto status = child->wait();
  if (!status) return std::unexpected(status.error().context("wait"));
  output->drained();
  return *status;
}

support::Result<void> run_piped_process(const JobTracker& tracker, support::sys::Command command) {
  auto status = run_piped_to_status(tracker, std::move(command), "spawn");
  if (!status) return std::unexpected(std::move(status).error());
  if (status->success()) return {};
  return support::fail("command exited {}", exit_code_text(*status));
}

void setpgid_pre_exec(support::sys::Command& command) {
  command.group = support::sys::ProcessGroup::new_group;
}

void kill_process_group(Child& child) {
  const int group = child.pid();
  (void)support::sys::signal_process_group(group, SIGTERM);
  std::this_thread::sleep_for(group_term_grace);
  (void)support::sys::signal_process_group(group, SIGKILL);
  if (!child.known_status()) (void)child.kill(SIGKILL);
  (void)child.wait();
}

std::string exit_code_text(const support::sys::ExitStatus& status) {
  if (status.code) return fmt::format("Some({})", *status.code);
  return "None";
}

}  // namespace nimo_bridge
