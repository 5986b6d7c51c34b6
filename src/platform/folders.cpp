/*
 * Finds the user's home, data and cache folders from the environment, falling back to the password
 * database for the home. home_dir and data_dir turn a missing home into the current folder ".";
 * the other getters report it as none.
 */
#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform {

namespace stdfs = std::filesystem;

std::optional<stdfs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return stdfs::path(home);
  // Buffer size for getpwuid_r: the system's suggested limit, or 16384 bytes when it suggests
  // none.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? std::size_t(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return stdfs::path(found->pw_dir);
  return std::nullopt;
}

stdfs::path home_dir() { return home_folder().value_or(stdfs::path(".")); }

namespace {

std::optional<stdfs::path> xdg_or(const char* variable, const char* under_home) {
  // Only an absolute value counts: a relative value such as "data", or an empty one, falls back to
  // the folder under the home.
  if (const char* value = std::getenv(variable); value && *value == '/') return stdfs::path(value);
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / under_home;
}

}  // namespace

std::optional<stdfs::path> data_home() { return xdg_or("XDG_DATA_HOME", ".local/share"); }

std::optional<stdfs::path> cache_home() { return xdg_or("XDG_CACHE_HOME", ".cache"); }

stdfs::path data_dir() { return data_home().value_or(stdfs::path(".")) / "tavra"; }

}  // namespace platform
