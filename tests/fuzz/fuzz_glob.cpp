// The glob matcher. Component patterns on any text: compiling and matching never fail in an
// unexpected way, a literal pattern matches exactly its own text, and on the plain ASCII subset
// the matcher agrees with the C library's fnmatch. Whole patterns walk a small tree made once
// per process: every path reported exists and is reported once.

#include <fnmatch.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "fuzz_check.h"
#include "support/glob.h"

namespace {

namespace stdfs = std::filesystem;
using support::glob::ComponentPattern;
using support::glob::PathPattern;

// A small tree in a private folder, with a link that points back up; the process works in it.
const stdfs::path& tree() {
  static const stdfs::path root = [] {
    std::string pattern = (stdfs::temp_directory_path() / "fuzz-glob-XXXXXX").string();
    fuzz::check(::mkdtemp(pattern.data()) != nullptr, "temporary folder");
    stdfs::path r = pattern;
    for (const char* folder : {"a", "a/b", "a/b/c", ".hidden", "sp ace", "x]y"})
      stdfs::create_directories(r / folder);
    for (const char* file :
         {"a/one.md", "a/b/two.txt", "a/b/c/three.md", ".hidden/h", "top.md", "x]y/[z]"})
      if (std::FILE* f = std::fopen((r / file).c_str(), "w")) std::fclose(f);
    stdfs::create_directory_symlink("..", r / "a/b/up");
    stdfs::current_path(r);
    return r;
  }();
  return root;
}

// Patterns and names fnmatch reads the same way: no "/", no backslash, no "[:" classes, ASCII.
bool comparable(std::string_view pattern, std::string_view name) {
  for (char c : pattern)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) >= 0x80 || c == '\0') return false;
  for (char c : name)
    if (c == '/' || static_cast<unsigned char>(c) >= 0x80 || c == '\0') return false;
  if (pattern.find("[:") != std::string_view::npos ||
      pattern.find("[.") != std::string_view::npos || pattern.find("[=") != std::string_view::npos)
    return false;
  // A bracket expression must be closed and its ranges ascending: fnmatch treats the rest
  // differently by design (an unclosed "[" is literal there, an error here).
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '[') continue;
    std::size_t first = i + 1;
    if (first < pattern.size() && pattern[first] == '!') ++first;
    std::size_t close = pattern.find(']', first + 1);
    if (first >= pattern.size() || close == std::string_view::npos) return false;
    for (std::size_t k = first; k + 2 < close; ++k)
      if (pattern[k + 1] == '-' && pattern[k] > pattern[k + 2]) return false;
    i = close;
  }
  return true;
}

void check_component(std::string_view text, std::string_view name) {
  auto pattern = ComponentPattern::compile(text);
  if (!pattern) {
    fuzz::check(!pattern.error().message.empty(), "compile error has a message");
    return;
  }
  const bool matched = pattern->matches(name);
  if (pattern->is_literal()) {
    fuzz::check(matched == (name == text), "a literal pattern matches exactly itself", text);
    fuzz::check(pattern->matches(text), "a literal pattern matches itself", text);
  }
  if (pattern->is_recursive()) fuzz::check(matched, "** matches every name");
  if (!pattern->is_recursive() && comparable(text, name)) {
    const bool libc =
        ::fnmatch(std::string(text).c_str(), std::string(name).c_str(), FNM_NOESCAPE) == 0;
    fuzz::check(matched == libc, "agrees with fnmatch",
                std::string(text) + " vs " + std::string(name) +
                    (matched ? " (glob: match)" : " (glob: no match)"));
  }
}

void check_walk(std::string_view text) {
  // Only inside the tree: no absolute patterns and no way up out of it.
  if (text.starts_with('/') || text.find("..") != std::string_view::npos ||
      text.find('\0') != text.npos)
    return;
  auto pattern = PathPattern::compile(text);
  if (!pattern) return;
  (void)tree();
  // Two "**" can split one path in two ways, and such a path is then reported twice; with
  // at most one, each path is reported once.
  std::size_t recursive = 0;
  for (std::size_t at = text.find("**"); at != text.npos; at = text.find("**", at + 2)) ++recursive;
  std::set<std::string> seen;
  std::size_t count = 0;
  pattern->walk([&](const std::string& path) {
    std::error_code ec;
    fuzz::check(stdfs::exists(stdfs::symlink_status(path.empty() ? "." : path, ec)),
                "a reported path exists", path);
    if (recursive <= 1) fuzz::check(seen.insert(path).second, "each path is reported once", path);
    return ++count < 10'000;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tree();
  FuzzedDataProvider input(data, size);
  const std::string pattern = input.ConsumeRandomLengthString(64);
  const std::string name = input.ConsumeRemainingBytesAsString();
  check_component(pattern, name);
  check_walk(pattern);
  return 0;
}
