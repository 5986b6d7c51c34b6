/*
 * Tests the setup profile command. The provider catalogue is chosen by operating system,
 * architecture and installed tools, and the tests check its JSON form. They also check which
 * volume holds a path and how the Python version is read. Finally setup_profile is run on this
 * machine with fake programs on PATH, expecting a Linux host.
 */
#include "commands/setup_profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands/fake_programs.h"

namespace nimo_bridge::commands {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Returns row ids in catalogue order.
std::vector<std::string> ids(const std::vector<ProviderOption>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.id);
  return out;
}

// Callers pass only ids that exist in rows.
const ProviderOption& row(const std::vector<ProviderOption>& rows, std::string_view id) {
  return *std::find_if(rows.begin(), rows.end(),
                       [&](const ProviderOption& r) { return r.id == id; });
}

// The Linux catalogue in order; the machine probe test compares against it too.
const std::vector<std::string> linux_ids = {"ollama-linux",        "lmstudio-linux",
                                            "comfyui-linux",       "sd-webui-linux",
                                            "comfyui-video-linux", "ollama-code-linux"};

// Apple silicon adds mlx-stable-diffusion second. An unknown system gets no rows.
TEST(ProviderCatalogue, RowsFollowTheOperatingSystem) {
  EXPECT_THAT(ids(provider_catalogue({.os = "linux", .arch = "x86_64"})),
              ElementsAreArray(linux_ids));
  EXPECT_THAT(ids(provider_catalogue({.os = "macos", .arch = "x86_64"})),
              ElementsAre("ollama-mac", "draw-things", "comfyui-mac", "ollama-code"));
  EXPECT_THAT(ids(provider_catalogue({.os = "macos", .arch = "aarch64", .apple_silicon = true})),
              ElementsAre("ollama-mac", "mlx-stable-diffusion", "draw-things", "comfyui-mac",
                          "ollama-code"));
  EXPECT_THAT(ids(provider_catalogue({.os = "windows"})),
              ElementsAre("ollama-windows", "lmstudio-windows", "comfyui-windows",
                          "sd-webui-windows", "comfyui-video-windows", "ollama-code-windows"));
  EXPECT_TRUE(provider_catalogue({.os = "freebsd"}).empty());
}

// Only the third pro depends on whether winget is present.
TEST(ProviderCatalogue, WindowsOllamaSaysHowItIsInstalled) {
  const auto with = provider_catalogue({.os = "windows", .has_winget = true});
  const auto without = provider_catalogue({.os = "windows", .has_winget = false});
  EXPECT_EQ(row(with, "ollama-windows").pros.size(), 3u);
  EXPECT_EQ(row(with, "ollama-windows").pros[2], "We install it via winget for you");
  EXPECT_EQ(row(without, "ollama-windows").pros[2], "We download the official installer for you");
}

// Every field appears in the JSON form. "requires" is an empty array when nothing is needed, and
// sizes and minutes are JSON numbers.
TEST(ProviderCatalogue, RowsAsJson) {
  const auto rows = provider_catalogue({.os = "linux"});
  EXPECT_EQ(to_json(row(rows, "sd-webui-linux")),
            (json{{"id", "sd-webui-linux"},
                  {"name", "SD WebUI (pointer)"},
                  {"use_case", "image"},
                  {"pros", {"Mature UI for SD 1.5 / SDXL", "Huge extension ecosystem"}},
                  {"cons",
                   {"You install it yourself (clone + `webui.sh`)",
                    "We only point — no in-app installer"}},
                  {"install_size_mb", 0},
                  {"estimated_minutes", 15},
                  {"requires", {"Python ≥ 3.10", "git"}},
                  {"install_action", "open_sd_webui_repo"},
                  {"recommended", false},
                  {"advanced", true}}));
  EXPECT_EQ(to_json(row(rows, "ollama-linux"))["requires"], json::array());
  const json comfy = to_json(row(rows, "comfyui-linux"));
  EXPECT_TRUE(comfy["install_size_mb"].is_number_unsigned());
  EXPECT_EQ(comfy["estimated_minutes"].dump(), "25");  // a number, not a character
}

// The longest mount point matching whole path components wins, so "/ho" never holds "/home/u" and
// "/homeland" falls to "/". Of two equal mount points the later one wins, giving 5. A relative
// path matches nothing, and doubled or trailing slashes are ignored.
TEST(VolumeHolding, LongestMountPointByWholeComponents) {
  const std::vector<platform::Volume> volumes = {
      {.mount_point = "/", .available_bytes = 1},
      {.mount_point = "/home", .available_bytes = 2},
      {.mount_point = "/ho", .available_bytes = 3},
      {.mount_point = "/home/u/ext", .available_bytes = 4},
      {.mount_point = "/home", .available_bytes = 5},  // mounted over the earlier /home
  };
  struct Case {
    const char* path;
    std::optional<std::uint64_t> available;
  };
  const Case cases[] = {
      {"/home/u/.local/share/tavra", 5},
      {"/home/u/ext/tavra", 4},
      {"/home/u/extra/tavra", 5},
      {"/homeland/tavra", 1},
      {"/home", 5},
      {"./tavra", std::nullopt},
      {"//home//u/", 5},
  };
  for (const auto& c : cases) {
    auto found = volume_holding(c.path, volumes);
    EXPECT_EQ(found ? std::optional(found->available_bytes) : std::nullopt, c.available) << c.path;
  }
  EXPECT_FALSE(volume_holding("/home/x", {}));
}

// FakePrograms places scripted programs on PATH for each test.
class SetupProfile : public ::testing::Test {
 protected:
  FakePrograms programs_;
  std::shared_ptr<AppState> state_ = AppState::create({});
};

// Only standard output is read, trimmed of white space of any script, and the exit status is
// ignored. Output only on standard error, output that is not UTF-8, empty output or white space
// alone gives nothing. So does a program that does not exist.
TEST_F(SetupProfile, PythonVersionIsTheStandardOutputOnly) {
  struct Case {
    const char* script;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"echo ' Python 3.11.4 '", "Python 3.11.4"},
      {"echo 'Python 3.11.4'; exit 1", "Python 3.11.4"},  // the exit status is not looked at
      {"echo 'Python 2.7.18' >&2", std::nullopt},
      {"printf '\\377\\376'", std::nullopt},  // not UTF-8
      {"exit 0", std::nullopt},
      {"printf '\\343\\200\\200Python 3.11.4\\302\\240\\n'", "Python 3.11.4"},  // U+3000, U+00A0
      {"printf '\\302\\240\\n'", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto python = programs_.add("python3", c.script);
    EXPECT_EQ(profile_python_version(python), c.version) << c.script;
  }
  EXPECT_EQ(profile_python_version(programs_.bin() / "missing"), std::nullopt);
}

// The arguments are ignored. brew being present sets has_brew. python3 counts as present even
// though it prints its version only on standard error. The system object has exactly ten members.
TEST_F(SetupProfile, ProbesThisMachine) {
  programs_.add("brew", "exit 0");
  programs_.add("python3", "echo 'Python 3.12.1' >&2");

  const auto reply = setup_profile(json("ignored"), *state_);
  ASSERT_TRUE(reply);
  const json& system = (*reply)["system"];
  EXPECT_EQ(system["os"], "linux");
  EXPECT_EQ(system["arch"], std::string(platform::build_arch));
  EXPECT_EQ(system["apple_silicon"], false);
  EXPECT_EQ(system["has_brew"], true);
  EXPECT_EQ(system["has_winget"], false);
  EXPECT_EQ(system["has_python"], true);
  EXPECT_EQ(system["python_version"], nullptr);  // printed on standard error only
  EXPECT_EQ(system["distro"],
            platform::read_distro() ? json(*platform::read_distro()) : json(nullptr));
  EXPECT_GT(system["memory_gb"].get<double>(), 0);
  EXPECT_GT(system["disk_free_gb"].get<double>(), 0);  // the temporary home is on some volume
  EXPECT_EQ(system.size(), 10u);

  std::vector<std::string> listed;
  for (const auto& provider : (*reply)["providers"]) listed.push_back(provider["id"]);
  EXPECT_EQ(listed, linux_ids);

  programs_.remove("brew");
  programs_.remove("python3");
  // With python3 gone, a program named "python" is used instead and its version is read.
  programs_.add("python", "echo 'Python 3.8.0'");
  const json again = (*setup_profile(nullptr, *state_))["system"];
  EXPECT_EQ(again["has_brew"], false);
  EXPECT_EQ(again["python_version"], "Python 3.8.0");

  programs_.remove("python");
  // With no Python program left, has_python turns false and the version stays null.
  const json none = (*setup_profile(nullptr, *state_))["system"];
  EXPECT_EQ(none["has_python"], false);
  EXPECT_EQ(none["python_version"], nullptr);
}

}  // namespace
}  // namespace nimo_bridge::commands
