#pragma once
// Shared objects loaded at run time, and the path of the running program that they are found
// beside.

#include <filesystem>
#include <functional>
#include <utility>

#include "support/result.h"

namespace support::sys {

/// A shared object loaded with all its symbols bound at once (RTLD_NOW) and kept to itself
/// (RTLD_LOCAL). It stays mapped until the process ends unless unload() is called: libraries
/// such as GTK register types and threads that do not survive an unload.
class SharedLibrary {
 public:
  /// A look at the object's file (open at `fd`) before the loader maps it.
  using FileCheck = std::function<Result<void>(int fd)>;

  /// Loads `path`. The error is the loader's own text, which names the file that could not be
  /// found or read: the object itself or one of the libraries it needs. A path with a "/" names
  /// the file itself, which is first checked with elf::check_loadable (an object cut short would
  /// load and then end the process with SIGBUS), then with `check` when one is given. Either
  /// refusal reads "{path}: {what is wrong}". A bare name ("libcurl.so.4") is the loader's to look
  /// for, as it always is.
  [[nodiscard]] static Result<SharedLibrary> open(const std::filesystem::path& path,
                                                  const FileCheck& check = {});

  // One handle per load, so that unload() closes each load once.
  SharedLibrary(SharedLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  SharedLibrary& operator=(SharedLibrary&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary() = default;

  /// Unloads the object (the loader keeps it while another load holds it). Only for an object
  /// whose code started nothing that outlives the call: no thread, no registration with a library
  /// that stays. Every address taken from it is then invalid.
  void unload();

  /// The address of the symbol `name`, or the loader's text when the object does not define it.
  [[nodiscard]] Result<void*> symbol(const char* name) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

/// The running program's own file, as the kernel records it (/proc/self/exe).
[[nodiscard]] Result<std::filesystem::path> executable_path();

}  // namespace support::sys
