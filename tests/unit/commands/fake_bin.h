#pragma once
// Fake outside programs for the command tests: a temporary folder that is the whole PATH, holding
// small shell scripts that stand in for brew, curl, docker, lms and the like. The folder offers
// `sh` and `chmod` besides the fakes, so scripts should stick to shell built-ins otherwise.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

#include "support/eventually.h"
#include "support/temp_dir.h"
#include "test_env.h"

namespace test_support {

class FakeBin {
 public:
  FakeBin() : folder_("bridge-bin"), dir_(folder_.path()), path_("PATH", dir_.c_str()) {
    for (const char* tool : {"sh", "chmod"}) {
      for (const char* folder : {"/bin", "/usr/bin"}) {
        const std::filesystem::path real = std::filesystem::path(folder) / tool;
        if (std::filesystem::exists(real)) {
          std::filesystem::create_symlink(real, dir_ / tool);
          break;
        }
      }
    }
  }
  FakeBin(const FakeBin&) = delete;
  FakeBin& operator=(const FakeBin&) = delete;

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

  /// Writes an executable script `name` whose body (after "#!/bin/sh") is `body`.
  std::filesystem::path add(const std::string& name, const std::string& body) const {
    return write_script(dir_ / name, body);
  }

  /// A script body that records its arguments, one a line, in the file `record` of this folder.
  [[nodiscard]] std::string record_args(const std::string& record) const {
    return "printf '%s\\n' \"$@\" > '" + (dir_ / record).string() + "'\n";
  }

  /// The lines of a file of this folder; empty when it does not exist.
  [[nodiscard]] std::vector<std::string> lines(const std::string& name) const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / name);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  static std::filesystem::path write_script(const std::filesystem::path& path,
                                            const std::string& body) {
    std::filesystem::create_directories(path.parent_path());
    {
      std::ofstream out(path);
      out << "#!/bin/sh\n" << body;
    }
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

 private:
  TempDir folder_;
  const std::filesystem::path& dir_;
  ScopedEnv path_;
};

/// Puts the real `tools` (from /bin or /usr/bin) beside the fakes in `bin`, for fakes that call
/// them.
inline void link_real_tools(const FakeBin& bin, std::initializer_list<const char*> tools) {
  for (const char* tool : tools)
    for (const char* folder : {"/bin", "/usr/bin"})
      if (std::filesystem::exists(std::filesystem::path(folder) / tool) &&
          !std::filesystem::exists(bin.dir() / tool)) {
        std::filesystem::create_symlink(std::filesystem::path(folder) / tool, bin.dir() / tool);
        break;
      }
}

}  // namespace test_support
