/*
 * Starts a child process with posix_spawn. The command's texts are checked for NUL bytes, then the
 * environment and argv are built as null-terminated pointer arrays. Each of the three standard
 * streams is prepared, with one /dev/null descriptor shared among them, and configure() turns the
 * command into spawn attributes and file actions. After the spawn, a pidfd is opened and stored
 * with the pid and the parent's pipe ends in the Child. The prepared child ends stay open until
 * the spawn returns, because the file actions refer to them by number; they are closed in the
 * parent when `streams` goes out of scope.
 */
#include "support/sys/spawn.h"

#include <cerrno>
#include <csignal>
#include <memory>
#include <string_view>

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>  // IWYU pragma: keep (the SYS_ numbers)
#include <sys/wait.h>
#include <unistd.h>

#include "support/sys/child_state.h"
#include "support/sys/file.h"

extern char** environ;

namespace support::sys {
namespace {

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A std::string may hold a NUL byte that the C calls would silently cut at, so every text handed
// to the system is checked. An empty stream path, as for a stream that is not a file, holds none.
Result<void> check_texts(const Command& command) {
  bool bad = has_nul(command.program) || (command.cwd && has_nul(command.cwd->native())) ||
             has_nul(command.std_in.path.native()) || has_nul(command.std_out.path.native()) ||
             has_nul(command.std_err.path.native());
  for (const auto& arg : command.args) bad = bad || has_nul(arg);
  for (const auto& [name, value] : command.env.changes) {
    bad = bad || has_nul(name) || (value && has_nul(*value));
  }
  if (bad) return fail("nul byte found in command");
  return {};
}

/// "NAME=value" entries of the child's environment.
Result<std::vector<std::string>> build_environment(const Environment& env) {
  std::vector<std::string> entries;
  if (env.base == Environment::Base::inherit) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      entries.emplace_back(*entry);
    }
  }
  for (const auto& [name, value] : env.changes) {
    if (name.empty() || name.find('=') != std::string::npos) {
      return fail("invalid environment variable name: {}", name);
    }
    // clang 14 (include-what-you-use's) cannot capture a structured binding.
    const std::string& key = name;
    std::erase_if(entries, [&key](const std::string& entry) {
      // The name must be followed directly by '=': key "PATH" matches "PATH=/bin" but neither
      // "PATHS=x" nor a bare "PATH".
      return entry.size() > key.size() && entry[key.size()] == '=' && entry.starts_with(key);
    });
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

// The pointers point into the strings' own buffers, so `texts` must not change while they are in
// use. The trailing nullptr is the terminator that exec expects.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

/// One standard stream being prepared: the descriptor the child gets (none: inherited, or
/// merged) and the parent's end of a pipe.
struct PreparedStream {
  UniqueFd child_end;
  UniqueFd parent_end;
};

// Inherit and merged get no child end, so configure() adds no dup2 for them; merged is handled
// there as a separate 2>&1.
Result<PreparedStream> prepare(const Stdio& stdio, int target, UniqueFd& null_device) {
  PreparedStream prepared;
  switch (stdio.kind) {
    case Stdio::Kind::inherit:
    case Stdio::Kind::merged:
      return prepared;
    case Stdio::Kind::null: {
      // /dev/null is opened once per spawn, and each stream that wants it gets its own copy
      // through duplicate(…, 3).
      if (!null_device) {
        auto opened = open_at(AT_FDCWD, "/dev/null", O_RDWR);
        if (!opened) return std::unexpected(std::move(opened).error());
        null_device = std::move(*opened);
      }
      auto copy = duplicate(null_device.get(), 3);
      if (!copy) return std::unexpected(std::move(copy).error());
      prepared.child_end = std::move(*copy);
      return prepared;
    }
    case Stdio::Kind::pipe: {
      auto ends = make_pipe();
      if (!ends) return std::unexpected(std::move(ends).error());
      // The child reads its standard input from the read end, and writes its output streams to the
      // write end.
      if (target == STDIN_FILENO) {
        prepared.child_end = std::move(ends->read);
        prepared.parent_end = std::move(ends->write);
      } else {
        prepared.child_end = std::move(ends->write);
        prepared.parent_end = std::move(ends->read);
      }
      break;
    }
    case Stdio::Kind::file: {
      // Input is opened read-only; output is created if missing, then truncated or appended to
      // according to `mode`.
      int flags = O_RDONLY;
      if (target != STDIN_FILENO) {
        flags = O_WRONLY | O_CREAT | (stdio.mode == FileMode::append ? O_APPEND : O_TRUNC);
      }
      auto opened = open_at(AT_FDCWD, stdio.path.c_str(), flags);
      if (!opened) return std::unexpected(std::move(opened).error());
      prepared.child_end = std::move(*opened);
      break;
    }
  }
  // A descriptor numbered 0 to 2 (possible when the bridge's own standard streams are closed)
  // would be overwritten by the other streams' dup2 in the child; move it above them.
  if (prepared.child_end.get() < 3) {
    auto moved = duplicate(prepared.child_end.get(), 3);
    if (!moved) return std::unexpected(std::move(moved).error());
    prepared.child_end = std::move(*moved);
  }
  return prepared;
}

/// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attr_ready = false;
  bool actions_ready = false;

  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attr_ready) posix_spawnattr_destroy(&attr);
  }
};

/// Every signal whose disposition can be set: the child starts with all of them at default.
/// glibc's sigaddset refuses its two internal signals (32 and 33), and its posix_spawn leaves
/// them ignored in the child unless they are in this set, so their bits are set directly.
sigset_t default_signals() {
  sigset_t set;
  sigemptyset(&set);
  // The bit for signal `sig` is at position sig - 1 across the words of __val. With 64-bit words,
  // signal 33 is word 0, bit 32.
  constexpr int word_bits = 8 * sizeof set.__val[0];
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    if (sigaddset(&set, sig) != 0) {
      set.__val[(sig - 1) / word_bits] |= 1UL << ((sig - 1) % word_bits);
    }
  }
  return set;
}

// Returns 0, or the error number of the first call that fails. The dup2 actions run in stream
// order 0, 1, 2, and the 2>&1 runs after them, so merged standard error takes whatever standard
// output was redirected to.
int configure(SpawnSetup& setup, const Command& command, const PreparedStream streams[3]) {
  if (int rc = posix_spawnattr_init(&setup.attr); rc != 0) return rc;
  setup.attr_ready = true;
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) return rc;
  setup.actions_ready = true;

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (command.group == ProcessGroup::new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // A process group of 0 makes the child's own pid its group id.
    if (int rc = posix_spawnattr_setpgroup(&setup.attr, 0); rc != 0) return rc;
  }
  sigset_t empty;
  sigemptyset(&empty);
  const sigset_t defaults = default_signals();
  if (int rc = posix_spawnattr_setsigmask(&setup.attr, &empty); rc != 0) return rc;
  if (int rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults); rc != 0) return rc;
  if (int rc = posix_spawnattr_setflags(&setup.attr, flags); rc != 0) return rc;

  for (int target = 0; target < 3; ++target) {
    if (!streams[target].child_end) continue;
    int rc =
        posix_spawn_file_actions_adddup2(&setup.actions, streams[target].child_end.get(), target);
    if (rc != 0) return rc;
  }
  if (command.std_err.kind == Stdio::Kind::merged) {
    if (int rc = posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
        rc != 0) {
      return rc;
    }
  }
  if (command.cwd) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, command.cwd->c_str());
        rc != 0) {
      return rc;
    }
  }
  // Closing from 3 comes after the dup2 actions, which read from the child ends (all at 3 or
  // above). It also closes the child's copies of those ends and any other inherited descriptor.
  return posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
}

}  // namespace

Result<Child> spawn(const Command& command) {
  if (auto checked = check_texts(command); !checked)
    return std::unexpected(std::move(checked).error());
  auto env_entries = build_environment(command.env);
  if (!env_entries) return std::unexpected(std::move(env_entries).error());

  // argv[0] is the program text itself, followed by the command's arguments.
  std::vector<std::string> argv_texts;
  argv_texts.reserve(command.args.size() + 1);
  argv_texts.push_back(command.program);
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  auto argv = pointers_to(argv_texts);
  auto envp = pointers_to(*env_entries);

  UniqueFd null_device;
  PreparedStream streams[3];
  const Stdio* stdios[3] = {&command.std_in, &command.std_out, &command.std_err};
  for (int target = 0; target < 3; ++target) {
    auto prepared = prepare(*stdios[target], target, null_device);
    if (!prepared) return std::unexpected(std::move(prepared).error());
    streams[target] = std::move(*prepared);
  }

  SpawnSetup setup;
  if (int rc = configure(setup, command, streams); rc != 0) return std::unexpected(os_error(rc));

  pid_t pid = 0;
  // posix_spawnp searches PATH for a bare name; a text with a "/" is used as a path, relative to
  // `cwd` once the chdir action has run.
  const bool search_path = command.program.find('/') == std::string::npos;
  const int rc = search_path ? posix_spawnp(&pid, command.program.c_str(), &setup.actions,
                                            &setup.attr, argv.data(), envp.data())
                             : posix_spawn(&pid, command.program.c_str(), &setup.actions,
                                           &setup.attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(os_error(rc));

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Without a pidfd the child cannot be handled safely; do not leave it running unowned.
    const Error error = last_os_error();
    ::kill(pid, SIGKILL);
    // The killed child is reaped here, retrying on EINTR, so it does not stay a zombie.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(error);
  }

  Child child;
  child.state_ = std::make_shared<detail::ChildState>(pid, UniqueFd(pidfd));
  // Only the parent ends move into the Child. The child ends are closed when `streams` is
  // destroyed; otherwise the parent would keep a write end of the child's output pipe open and
  // never see end of stream.
  if (streams[0].parent_end) child.stdin_.emplace(std::move(streams[0].parent_end));
  if (streams[1].parent_end) child.stdout_.emplace(std::move(streams[1].parent_end));
  if (streams[2].parent_end) child.stderr_.emplace(std::move(streams[2].parent_end));
  return child;
}

// "tool" becomes "./tool"; "bin/tool" and "/usr/bin/tool" already hold a "/" and are returned
// unchanged.
std::string program_from_path(const std::filesystem::path& program) {
  std::string text = program.native();
  if (text.find('/') == std::string::npos) text.insert(0, "./");
  return text;
}

}  // namespace support::sys
