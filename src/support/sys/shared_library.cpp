#include "support/sys/shared_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "support/elf.h"
#include "support/sys/fd.h"
#include "support/sys/file.h"

namespace support::sys {

namespace {

// dlerror's text for the last failure of this thread; the loader keeps one per thread.
std::string loader_error(std::string_view fallback) {
  const char* text = ::dlerror();
  return text ? std::string(text) : std::string(fallback);
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(const std::filesystem::path& path,
                                          const FileCheck& check) {
  if (path.native().find('/') != std::string::npos) {
    // Checked by name, then loaded by name: whoever could swap the file in between could as
    // well replace the program beside it. Loading /proc/self/fd/N instead would close that gap
    // but give the object that name, which the loader's texts and $ORIGIN then use. A file that
    // cannot be opened here goes on to the loader, whose text says why.
    if (auto file = open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY)) {
      if (auto checked = elf::check_loadable(file->get()); !checked)
        return std::unexpected(std::move(checked).error().context(path.native()));
      if (check) {
        if (auto checked = check(file->get()); !checked)
          return std::unexpected(std::move(checked).error().context(path.native()));
      }
    }
  }
  ::dlerror();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return fail("{}", loader_error(path.native()));
  return SharedLibrary(handle);
}

void SharedLibrary::unload() {
  if (handle_) ::dlclose(std::exchange(handle_, nullptr));
}

Result<void*> SharedLibrary::symbol(const char* name) const {
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (!address) return fail("{}", loader_error(fmt::format("undefined symbol: {}", name)));
  return address;
}

Result<std::filesystem::path> executable_path() {
  char buffer[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length < 0) return std::unexpected(last_os_error().context("/proc/self/exe"));
  if (static_cast<std::size_t>(length) == sizeof buffer)
    return fail("/proc/self/exe: name too long");
  return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(length)));
}

}  // namespace support::sys
