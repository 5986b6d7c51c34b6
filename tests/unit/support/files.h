#pragma once
// Files for a test's fixtures, each written with the folders it needs.

#include <filesystem>
#include <fstream>
#include <ios>
#include <string_view>

namespace test_support {

/// Writes `bytes` to `path`, making its folders first.
inline void put(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// An empty file at `path`, its folders made first.
inline void touch(const std::filesystem::path& path) { put(path, ""); }

}  // namespace test_support
