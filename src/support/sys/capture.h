#pragma once
// Running a child to its end with its output collected: for the short helper programs that
// handlers and installers run and wait for (a "--version" check, pip, venv, a model load).

#include <string>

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
/// capture_limit a stream is still read to its end, and what comes is dropped. Errors: the
/// spawn's error, or a failed read or wait, with the system's text.
[[nodiscard]] Result<CapturedOutput> capture_output(Command command);

/// Runs `command` as given and blocks until the child has ended.
[[nodiscard]] Result<ExitStatus> run_to_end(const Command& command);

}  // namespace support::sys
