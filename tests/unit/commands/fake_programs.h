#pragma once
// Fake outside programs for command tests: small shell scripts in a folder of a temporary HOME
// that is the whole PATH, so nothing real (python3, brew) is found or run.

#include <filesystem>
#include <fstream>
#include <string>

#include "test_env.h"

class FakePrograms {
 public:
  FakePrograms() : bin_(home_.path() / "bin"), path_("PATH", make(bin_).c_str()) {}

  /// Writes an executable `#!/bin/sh` script `name` on PATH with `body` after the first line.
  /// Scripts call other programs by absolute path: PATH holds only the fakes.
  std::filesystem::path add(const std::string& name, const std::string& body) const {
    const auto path = bin_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  void remove(const std::string& name) const { std::filesystem::remove(bin_ / name); }

  [[nodiscard]] const std::filesystem::path& bin() const { return bin_; }
  [[nodiscard]] const std::filesystem::path& home() const { return home_.path(); }

 private:
  static std::string make(const std::filesystem::path& bin) {
    std::filesystem::create_directories(bin);
    return bin.string();
  }

  TempHome home_;
  std::filesystem::path bin_;
  ScopedEnv path_;
};
