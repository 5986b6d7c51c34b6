#pragma once
// Shared objects loaded at run time, and the path of the running program that they are found
// beside.

#include <filesystem>

#include "support/result.h"

namespace support::sys {

/// A shared object loaded with all its symbols bound at once (RTLD_NOW) and kept to itself
/// (RTLD_LOCAL). It is never unloaded: libraries such as GTK register types and threads that do
/// not survive an unload, so the object stays mapped until the process ends.
class SharedLibrary {
 public:
  /// Loads `path`. The error is the loader's own text, which names the file that could not be
  /// found or read: the object itself or one of the libraries it needs. A path with a "/" names
  /// the file itself, which is first checked with elf::check_loadable: an object cut short would
  /// load and then end the process with SIGBUS. That refusal reads "{path}: {what is wrong}".
  /// A bare name ("libcurl.so.4") is the loader's to look for, as it always is.
  [[nodiscard]] static Result<SharedLibrary> open(const std::filesystem::path& path);

  /// The address of the symbol `name`, or the loader's text when the object does not define it.
  [[nodiscard]] Result<void*> symbol(const char* name) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

/// The running program's own file, as the kernel records it (/proc/self/exe).
[[nodiscard]] Result<std::filesystem::path> executable_path();

}  // namespace support::sys
