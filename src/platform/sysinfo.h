#pragma once
// What the machine is: processors, memory, processes, mounted volumes and the distribution.
// Every call reads the system afresh; nothing is cached. The readers never fail: what cannot
// be read is reported as empty or 0, because the commands built on them have no error reply.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

/// The operating system this build is for.
inline constexpr std::string_view build_os = "linux";

/// The processor architecture this build is for (not the machine's).
#if defined(__x86_64__)
inline constexpr std::string_view build_arch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view build_arch = "aarch64";
#elif defined(__i386__)
inline constexpr std::string_view build_arch = "x86";
#elif defined(__arm__)
inline constexpr std::string_view build_arch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::string_view build_arch = "riscv64";
#else
#error "unknown processor architecture"
#endif

struct CpuInfo {
  std::string brand;        // "model name" of the first processor; empty when none says
  std::size_t logical = 0;  // logical processors
};

struct MemoryInfo {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;  // what programs can still get without swapping
};

struct ProcessEntry {
  int pid = 0;
  std::string name;  // the kernel's short name (at most 15 bytes), as UTF-8 with U+FFFD
};

struct Volume {
  std::filesystem::path mount_point;
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;  // free space an unprivileged user may fill
};

/// One line of a mount table, its octal escapes ("\040" for a space) decoded.
struct MountEntry {
  std::string source;
  std::filesystem::path mount_point;
  std::string fs_type;
};

[[nodiscard]] CpuInfo read_cpu_info();
[[nodiscard]] MemoryInfo read_memory();
/// Every process visible in /proc; ones that end while the list is read are left out.
[[nodiscard]] std::vector<ProcessEntry> read_processes();
/// Mounted volumes that hold files, in mount-table order (a later entry on the same mount point
/// covers an earlier one). Kernel interfaces (/proc, /sys, /dev, /run and virtual file systems)
/// and network file systems are left out; so is a mount whose space cannot be read.
[[nodiscard]] std::vector<Volume> read_volumes();
/// PRETTY_NAME, else NAME, of /etc/os-release (else /usr/lib/os-release); none when neither says.
[[nodiscard]] std::optional<std::string> read_distro();

// The parsers behind the readers, for text in the kernel's and os-release's formats.
[[nodiscard]] CpuInfo parse_cpuinfo(std::string_view text);
[[nodiscard]] MemoryInfo parse_meminfo(std::string_view text);
[[nodiscard]] std::vector<MountEntry> parse_mounts(std::string_view text);
/// Whether read_volumes keeps a mount: a file system that stores files, mounted outside the
/// kernel's own folders.
[[nodiscard]] bool is_storage_mount(const MountEntry& entry);
[[nodiscard]] std::optional<std::string> parse_os_release_name(std::string_view text);

}  // namespace platform
