/*
 * Resolves a program name to an executable file the way a shell would. A name with a slash is
 * checked directly; a bare name is tried against each PATH entry in turn. A candidate is accepted
 * only if it is a regular file, after following links, that the process may execute, and the first
 * such candidate is returned as built.
 */
#include "platform/program_lookup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/folders.h"
#include "support/sys/file.h"
#include "support/text.h"

namespace platform {

namespace stdfs = std::filesystem;

namespace {

using support::text::join_path;

// "a/b" and "/x" have two or more components; "tool" and "tool/" have one.
bool has_several_components(std::string_view name) {
  while (name.size() > 1 && name.ends_with('/')) name.remove_suffix(1);
  // Any leading slash makes the name absolute, so even "/" counts as several components.
  if (name.starts_with('/')) return true;
  return name.find('/') != std::string_view::npos;
}

// "~/a//./b" becomes home + "/a/b": the entry is rebuilt component by component, so repeated
// separators and "." disappear while ".." stays.
std::string expand_tilde(std::string_view entry) {
  // Only "~" and "~/..." are expanded; "~user" and every other entry are used unchanged.
  if (entry != "~" && !entry.starts_with("~/")) return std::string(entry);
  auto home = home_folder();
  std::string out = home ? home->string() : std::string();
  std::string_view rest = entry.substr(1);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Empty parts from doubled or trailing slashes are dropped, and so is "."; for example
    // "~/a//./b/" yields home/a/b.
    if (part.empty() || part == ".") continue;
    out = join_path(out, part);
  }
  return out;
}

bool is_executable_file(const std::string& candidate) {
  const char* path = candidate.c_str();
  auto st = support::sys::status_at(AT_FDCWD, path, support::sys::Links::follow);
  if (!st || !S_ISREG(st->st_mode)) return false;
  return support::sys::check_access(path, X_OK).has_value();
}

}  // namespace

std::optional<stdfs::path> find_in_path(std::string_view name) {
  std::error_code ec;
  stdfs::path cwd = stdfs::current_path(ec);
  // When the current folder cannot be read, even a name with a slash is looked up on PATH.
  if (!ec && has_several_components(name)) {
    std::string candidate =
        name.starts_with('/') ? std::string(name) : join_path(cwd.string(), name);
    if (is_executable_file(candidate)) return stdfs::path(candidate);
    return std::nullopt;
  }
  const char* path_var = std::getenv("PATH");
  if (!path_var) return std::nullopt;
  std::string_view entries(path_var);
  std::size_t start = 0;
  while (true) {
    std::size_t colon = entries.find(':', start);
    std::string_view entry =
        entries.substr(start, colon == std::string_view::npos ? colon : colon - start);
    std::string candidate = join_path(expand_tilde(entry), name);
    if (is_executable_file(candidate)) return stdfs::path(candidate);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

std::optional<stdfs::path> find_python_on_path() {
  if (auto found = find_in_path("python3")) return found;
  return find_in_path("python");
}

}  // namespace platform
