#pragma once
// Test fixtures for the environment: a temporary HOME (never the real one) and scoped variables.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

/// A fresh folder as HOME, with the XDG variables cleared; removed afterwards.
class TempHome {
 public:
  TempHome()
      : path_(make()),
        home_("HOME", path_.c_str()),
        data_("XDG_DATA_HOME", nullptr),
        cache_("XDG_CACHE_HOME", nullptr) {}
  ~TempHome() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  static std::filesystem::path make() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bridge-home-XXXXXX").string();
    return ::mkdtemp(pattern.data());
  }
  std::filesystem::path path_;
  ScopedEnv home_;
  ScopedEnv data_;
  ScopedEnv cache_;
};
