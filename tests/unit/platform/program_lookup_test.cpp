/*
 * Checks how program lookup walks PATH and how the home and data folders are chosen, with each
 * case run under environment settings scoped to its own block. A temporary home lets "~" in PATH
 * and the default data folder resolve inside a throwaway tree, and each scoped setting puts the
 * previous value back when its block ends.
 */
#include "platform/program_lookup.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/folders.h"
#include "test_env.h"

namespace platform {
namespace {

namespace stdfs = std::filesystem;

// Writes a tiny shell script after creating its folders; only the permissions differ (owner_all
// versus read and write alone), so a file that is not executable can be told apart.
void make_file(const stdfs::path& path, bool executable) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  stdfs::permissions(path, executable ? stdfs::perms::owner_all
                                      : stdfs::perms::owner_read | stdfs::perms::owner_write);
}

TEST(FindInPath, SearchRules) {
  TempHome home;
  const stdfs::path root = home.path();
  make_file(root / "bin/tool", true);
  stdfs::create_directories(root / "dirs/tool");  // a folder named like the program
  make_file(root / "plain/tool", false);          // not executable
  stdfs::create_directories(root / "links");
  stdfs::create_symlink(root / "bin/tool", root / "links/tool");

  {
    ScopedEnv path("PATH", "/nope:~/bin");
    EXPECT_EQ(find_in_path("tool"), root / "bin/tool");
  }
  {
    // The folder and the non-executable file come before the link in PATH, so a match on either of
    // them would wrongly win here.
    ScopedEnv path("PATH", (root / "dirs")
                               .string()
                               .append(":")
                               .append((root / "plain").string())
                               .append(":")
                               .append((root / "links").string())
                               .c_str());
    EXPECT_EQ(find_in_path("tool"), root / "links/tool");  // the link's own path
  }
  {
    // The "." and doubled slashes still give a result equal to the plain path.
    ScopedEnv path("PATH", "~/./bin//");
    EXPECT_EQ(find_in_path("tool"), root / "bin/tool");
  }
  {
    ScopedEnv path("PATH", nullptr);
    EXPECT_FALSE(find_in_path("tool"));
    auto cwd = stdfs::current_path();
    stdfs::current_path(root / "bin");
    // A name holding a slash is taken relative to the current folder rather than searched for, and
    // keeps its spelling.
    EXPECT_EQ(find_in_path("./tool"), root / "bin/./tool");
    ScopedEnv empty("PATH", "");
    EXPECT_EQ(find_in_path("tool"), stdfs::path("tool"));  // the bare name, relative to the folder
    stdfs::current_path(cwd);
  }
  {
    // With neither program present nothing is found; once both exist, python3 wins over python.
    ScopedEnv path("PATH", (root / "bin").c_str());
    EXPECT_FALSE(find_python_on_path());
    make_file(root / "bin/python", true);
    EXPECT_EQ(find_python_on_path(), root / "bin/python");
    make_file(root / "bin/python3", true);
    EXPECT_EQ(find_python_on_path(), root / "bin/python3");
  }
}

TEST(Folders, HomeAndDataFolders) {
  TempHome home;
  EXPECT_EQ(home_dir(), home.path());
  EXPECT_EQ(data_dir(), home.path() / ".local/share/tavra");
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(data_dir(), stdfs::path("/srv/data/tavra"));
  }
  {
    // A relative XDG_DATA_HOME is ignored, and the default under home is used.
    ScopedEnv relative("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(data_dir(), home.path() / ".local/share/tavra");
  }
  {
    // An empty HOME falls back to the password database.
    ScopedEnv empty("HOME", "");
    EXPECT_FALSE(home_dir().empty());
    EXPECT_NE(home_dir(), stdfs::path("."));
  }
}

}  // namespace
}  // namespace platform
