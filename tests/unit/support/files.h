#pragma once
// Files for a test's fixtures, each written with the folders it needs, and read back whole.

#include <filesystem>
#include <fstream>
#include <ios>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace test_support {

/// Writes `bytes` to `path`, making its folders first.
inline void put(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// What the file at `path` holds ("" when it cannot be read), read through the stream's buffer a
/// block at a time.
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

/// An empty file at `path`, its folders made first.
inline void touch(const std::filesystem::path& path) { put(path, ""); }

}  // namespace test_support
