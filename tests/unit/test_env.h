#pragma once
// Test fixtures for the environment: a temporary HOME (never the real one) and scoped variables.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

#include "support/temp_dir.h"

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
      : dir_("bridge-home"),
        home_("HOME", dir_.path().c_str()),
        data_("XDG_DATA_HOME", nullptr),
        cache_("XDG_CACHE_HOME", nullptr) {}
  [[nodiscard]] const std::filesystem::path& path() const { return dir_.path(); }

 private:
  test_support::TempDir dir_;
  ScopedEnv home_;
  ScopedEnv data_;
  ScopedEnv cache_;
};
