/*
 * Tests the parsers of the kernel's text files on fixed inputs, then reads the running machine
 * once to check that the live readers stay within basic limits. The parsers take whole file
 * contents as strings, so each rule (processor counting, kilobyte scaling, mount escapes,
 * os-release quoting) is pinned without touching the system.
 */
#include "platform/sysinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/fs.h"

namespace platform {
namespace {

TEST(ParseCpuinfo, CountsProcessorsAndTakesTheFirstBrand) {
  // Two processor blocks give a count of 2; the brand comes from the first "model name" only, with
  // its trailing spaces trimmed.
  const auto x86 = parse_cpuinfo(
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU  \n\n"
      "processor\t: 1\nmodel name\t: Other Brand\n");
  EXPECT_EQ(x86.logical, 2u);
  EXPECT_EQ(x86.brand, "Intel(R) Xeon(R) CPU");

  // arm kernels name no "model name": the brand stays empty while the processors still count.
  const auto arm =
      parse_cpuinfo("processor\t: 0\nBogoMIPS\t: 50.00\n\nprocessor\t: 1\n\nHardware\t: X\n");
  EXPECT_EQ(arm.logical, 2u);
  EXPECT_EQ(arm.brand, "");
}

TEST(ParseMeminfo, ReadsKilobytesAsBytes) {
  const auto info = parse_meminfo(
      "MemTotal:       16000 kB\nMemFree:          1000 kB\nMemAvailable:     8000 kB\n");
  // The kB figures are multiplied by 1024: 16000 kB becomes 16384000 bytes.
  EXPECT_EQ(info.total_bytes, 16000u * 1024);
  EXPECT_EQ(info.available_bytes, 8000u * 1024);
  // Without MemAvailable (old kernels) the free figure stands in.
  EXPECT_EQ(parse_meminfo("MemTotal: 4 kB\nMemFree: 3 kB\n").available_bytes, 3u * 1024);
}

TEST(ParseMounts, DecodesEscapesAndSkipsShortLines) {
  // "\040" decodes to a space and "\134" to a backslash; "broken-line" has too few fields and the
  // empty line holds nothing, so both are dropped, while the last line counts even without a
  // trailing newline.
  const auto entries = parse_mounts(
      "/dev/sda1 / ext4 rw,relatime 0 0\n"
      "/dev/sdb1 /media/My\\040Disk\\134x vfat rw 0 0\n"
      "broken-line\n"
      "\n"
      "server:/export /mnt/nfs nfs4 rw 0 0");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].mount_point, "/");
  EXPECT_EQ(entries[0].fs_type, "ext4");
  EXPECT_EQ(entries[1].mount_point, "/media/My Disk\\x");
  EXPECT_EQ(entries[2].source, "server:/export");
}

TEST(IsStorageMount, LeavesOutKernelNetworkAndSystemMounts) {
  struct Case {
    const char* mount_point;
    const char* fs_type;
    bool kept;
  };
  const Case cases[] = {
      {"/", "ext4", true},
      {"/", "overlay", true},  // a container's root
      {"/tmp", "tmpfs", true},
      {"/home", "btrfs", true},
      {"/run/media/u/usb", "vfat", true},
      {"/proc", "proc", false},
      {"/sys/fs/cgroup", "tmpfs", false},
      {"/sys/fs/cgroup/cpu", "cgroup", false},
      {"/dev/shm", "tmpfs", false},
      {"/run", "tmpfs", false},
      {"/run/user/1000", "tmpfs", false},
      {"/mnt/nfs", "nfs4", false},
      {"/srv/x", "autofs", false},
      {"/procedures", "ext4", true},  // only whole components count
  };
  for (const auto& c : cases) {
    // Only the mount point and type decide the verdict; the source is the same fixed value in
    // every case.
    EXPECT_EQ(is_storage_mount({.source = "x", .mount_point = c.mount_point, .fs_type = c.fs_type}),
              c.kept)
        << c.mount_point << " " << c.fs_type;
  }
}

TEST(ParseOsRelease, PrettyNameElseName) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  // An empty PRETTY_NAME falls through to NAME, quotes of either kind are stripped, backslash
  // escapes are undone, and with neither key present the result is empty.
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"ID=arch\nNAME=Arch\n", "Arch"},
      {"PRETTY_NAME=\"\"\nNAME='Single Quoted'\n", "Single Quoted"},
      {"PRETTY_NAME=\"Say \\\"hi\\\" \\\\o/\"\n", "Say \"hi\" \\o/"},
      {"# comment\nID=none\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_os_release_name(c.text), c.expected) << c.text;
}

TEST(ReadSystem, ReadsThisMachine) {
  const auto cpu = read_cpu_info();
  EXPECT_GE(cpu.logical, 1u);

  const auto memory = read_memory();
  EXPECT_GT(memory.total_bytes, 0u);
  EXPECT_LE(memory.available_bytes, memory.total_bytes);

  // This test program is in the list under its own short name.
  auto own = support::fs::read_file("/proc/self/comm");
  ASSERT_TRUE(own);
  // The comm file ends with a newline that the process name does not carry.
  own->pop_back();
  const auto processes = read_processes();
  EXPECT_TRUE(std::any_of(processes.begin(), processes.end(), [&](const ProcessEntry& p) {
    return p.pid == ::getpid() && p.name == *own;
  }));

  const auto volumes = read_volumes();
  // The root volume must be listed with its sizes filled in, while no volume under /proc or /sys
  // may appear.
  const auto root = std::find_if(volumes.begin(), volumes.end(),
                                 [](const Volume& v) { return v.mount_point == "/"; });
  ASSERT_NE(root, volumes.end());
  EXPECT_GT(root->total_bytes, 0u);
  EXPECT_LE(root->available_bytes, root->total_bytes);
  for (const auto& volume : volumes) {
    EXPECT_FALSE(volume.mount_point.string().starts_with("/proc")) << volume.mount_point;
    EXPECT_FALSE(volume.mount_point.string().starts_with("/sys")) << volume.mount_point;
  }

  // Checked only where the file exists, since some systems lack it.
  if (std::filesystem::exists("/etc/os-release")) {
    EXPECT_TRUE(read_distro());
  }
}

}  // namespace
}  // namespace platform
