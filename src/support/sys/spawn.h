#pragma once
// Starting children: the one place in the bridge that creates processes (posix_spawn).
//
// Whatever the command says, a child starts with an empty signal mask, every signal at its
// default disposition (SIGPIPE included), and no descriptor of the bridge but the three
// standard streams set up here: all bridge descriptors are close-on-exec, and on top of that
// the child closes every descriptor from 3 up before it executes its program, so not even a
// descriptor opened without O_CLOEXEC (by a library, say) reaches it.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/result.h"
#include "support/sys/child.h"

namespace support::sys {

enum class FileMode { truncate, append };

/// What one standard stream of the child is connected to.
struct Stdio {
  enum class Kind {
    inherit,  // the bridge's own stream
    null,     // /dev/null: end of input at once, output discarded
    pipe,     // a new pipe; the parent's end is taken from the Child
    file,     // `path`, opened by the parent (created 0666 & umask for output)
    merged,   // standard error only: the same file as standard output
  };
  Kind kind = Kind::inherit;
  std::filesystem::path path;
  FileMode mode = FileMode::truncate;

  [[nodiscard]] static Stdio inherit() { return {}; }
  [[nodiscard]] static Stdio null() { return {.kind = Kind::null}; }
  [[nodiscard]] static Stdio pipe() { return {.kind = Kind::pipe}; }
  [[nodiscard]] static Stdio file(std::filesystem::path path, FileMode mode = FileMode::truncate) {
    return {.kind = Kind::file, .path = std::move(path), .mode = mode};
  }
  /// For standard error: merged into standard output (2>&1).
  [[nodiscard]] static Stdio same_as_stdout() { return {.kind = Kind::merged}; }
};

/// The child's environment: the bridge's own (or an empty one), then `changes` in order;
/// a value sets the variable, none removes it.
struct Environment {
  enum class Base { inherit, empty };
  Base base = Base::inherit;
  std::vector<std::pair<std::string, std::optional<std::string>>> changes;
};

enum class ProcessGroup {
  inherit,    // the child stays in the bridge's group
  new_group,  // the child leads a new group whose id is its pid (setpgid(0, 0) before exec)
};

/// The `program` text for a program given by its path (as find_in_path gives it): a bare name
/// means the file in the current folder, so it gets "./" instead of a second PATH lookup.
[[nodiscard]] std::string program_from_path(const std::filesystem::path& program);

struct Command {
  /// A name without "/" is looked up on the bridge's PATH; otherwise it is a path (a relative
  /// one counts from `cwd` when that is set). It is also the child's argv[0].
  std::string program;
  std::vector<std::string> args;             // after argv[0]
  std::optional<std::filesystem::path> cwd;  // none: the bridge's working folder
  Environment env;
  Stdio std_in;
  Stdio std_out;
  Stdio std_err;
  ProcessGroup group = ProcessGroup::inherit;
};

/// Starts the child. Errors carry the system's text, "No such file or directory (os error 2)",
/// for a program that is not found, not executable, a working folder that cannot be entered,
/// or a file stream that cannot be opened; a text holding a NUL character is refused with
/// "nul byte found in command" instead of being cut short.
[[nodiscard]] Result<Child> spawn(const Command& command);

}  // namespace support::sys
