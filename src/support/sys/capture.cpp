#include "support/sys/capture.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <optional>

#include <poll.h>

namespace support::sys {

namespace {

// Sends SIGTERM to a child when its stop is requested; a child already reaped is left alone
// (Child::kill knows it, so no other process that took its pid is reached).
struct TermOnStop {
  Child* child;
  void operator()() const { (void)child->kill(SIGTERM); }
};

}  // namespace

Result<CapturedOutput> capture_output(Command command, std::stop_token stop) {
  if (stop.stop_requested()) return fail("{}", stopped_early);
  command.std_out = Stdio::pipe();
  command.std_err = Stdio::pipe();
  auto child = spawn(command);
  if (!child) return std::unexpected(std::move(child).error());
  const std::stop_callback term(stop, TermOnStop{&*child});

  CapturedOutput output;
  std::array<std::optional<PipeReader>, 2> pipes{child->take_stdout(), child->take_stderr()};
  std::array<std::string*, 2> sinks{&output.std_out, &output.std_err};
  std::array<char, 8192> buffer;
  std::optional<Error> read_error;

  while (pipes[0] || pipes[1]) {
    std::array<pollfd, 2> entries{};
    for (std::size_t i = 0; i < 2; ++i) {
      entries[i] = {pipes[i] ? pipes[i]->native_handle() : -1, POLLIN, 0};
    }
    if (::poll(entries.data(), entries.size(), -1) < 0) {
      if (errno == EINTR) continue;
      read_error = last_os_error();
      break;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (!pipes[i] || entries[i].revents == 0) continue;
      auto n = pipes[i]->read_some(buffer);
      if (!n) {
        read_error = n.error();
        pipes[i].reset();
      } else if (*n == 0) {
        pipes[i].reset();
      } else {
        std::string& sink = *sinks[i];
        sink.append(buffer.data(), std::min(*n, capture_limit - sink.size()));
      }
    }
    if (read_error) break;
  }
  // Closing our ends first means a child still writing gets EPIPE instead of blocking the wait.
  pipes = {};
  auto status = child->wait();
  if (stop.stop_requested()) return fail("{}", stopped_early);
  if (read_error) return std::unexpected(*read_error);
  if (!status) return std::unexpected(std::move(status).error());
  output.status = *status;
  return output;
}

Result<ExitStatus> run_to_end(const Command& command, std::stop_token stop) {
  if (stop.stop_requested()) return fail("{}", stopped_early);
  auto child = spawn(command);
  if (!child) return std::unexpected(std::move(child).error());
  const std::stop_callback term(stop, TermOnStop{&*child});
  auto status = child->wait();
  if (stop.stop_requested()) return fail("{}", stopped_early);
  return status;
}

}  // namespace support::sys
