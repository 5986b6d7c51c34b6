#pragma once
// Running a child to its end with its output collected: for the short helper programs that
// handlers and installers run and wait for (a "--version" check, pip, venv, a model load).

#include <stop_token>
#include <string>
#include <string_view>

#include "support/result.h"
#include "support/sys/child.h"
#include "support/sys/spawn.h"

namespace support::sys {

struct CapturedOutput {
  ExitStatus status;
  std::string std_out;  // raw bytes, not checked for UTF-8
  std::string std_err;
};

/// The most of each stream that capture_output keeps: its first bytes.
inline constexpr std::size_t capture_limit = 16 * 1024 * 1024;

/// Runs `command` with its standard output and standard error as pipes (standard input as the
/// command says) and blocks until the child has ended and both streams have closed. Both
/// streams are drained together, so neither pipe can fill and stall the child; past
/// capture_limit a stream is still read to its end, and what comes is dropped. A request on
/// `stop` sends the child SIGTERM (see stopped_early); one made before starts no child. Errors: the
/// spawn's error, a failed read or wait with the system's text, or stopped_early.
[[nodiscard]] Result<CapturedOutput> capture_output(Command command, std::stop_token stop = {});

/// Runs `command` as given and blocks until the child has ended; a request on `stop` sends it
/// SIGTERM, as for capture_output.
[[nodiscard]] Result<ExitStatus> run_to_end(const Command& command, std::stop_token stop = {});

/// The error of a run whose stop was requested: the child was sent SIGTERM, which ends the
/// programs these run (git also removes what it cloned so far), and was waited for. A child
/// that ignores SIGTERM still runs to its end.
inline constexpr std::string_view stopped_early = "stopped before its end";

}  // namespace support::sys
