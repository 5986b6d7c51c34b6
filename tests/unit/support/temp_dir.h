#pragma once
// A fresh folder for one test, made in the system's temporary folder and removed with all it
// holds when the object goes.

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace test_support {

class TempDir {
 public:
  /// The folder's name begins with `prefix`, so that one left by a crashed run tells its test.
  explicit TempDir(std::string_view prefix = "bridge-test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
      throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    path_ = pattern;
  }
  /// Removes the folder, also what a test made unreadable or unwritable inside it.
  ~TempDir() {
    make_removable(path_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return path_ / relative;
  }

 private:
  static void make_removable(const std::filesystem::path& folder) {
    namespace stdfs = std::filesystem;
    std::error_code ec;
    stdfs::permissions(folder, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory(ec) && !it->is_symlink(ec)) make_removable(it->path());
  }

  std::filesystem::path path_;
};

}  // namespace test_support
