#include "support/sys/shared_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace support::sys {

namespace {

// dlerror's text for the last failure of this thread; the loader keeps one per thread.
std::string loader_error(std::string_view fallback) {
  const char* text = ::dlerror();
  return text ? std::string(text) : std::string(fallback);
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(const std::filesystem::path& path) {
  ::dlerror();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return fail("{}", loader_error(path.native()));
  return SharedLibrary(handle);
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
