/*
 * Gathers machine facts from /proc, statvfs, sysconf and the os-release files. Each reader pulls
 * text from a file and hands it to a parse_ function that touches no system state. For CPUs and
 * volumes, system calls then fill gaps or filter the results. A file that cannot be read becomes
 * empty text, so its parser sees no lines and returns zeros or an empty list.
 */
#include "platform/sysinfo.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

#include "support/fs.h"
#include "support/sys/file.h"
#include "support/text.h"

namespace platform {

namespace stdfs = std::filesystem;
using support::text::trim;

namespace {

/// Calls `f` with each line of `text` (without its line feed).
template <class F>
void for_each_line(std::string_view text, F f) {
  // A trailing line feed produces no extra empty line, but an empty line in the middle is passed
  // on: "a\n\nb\n" yields "a", "", "b".
  while (!text.empty()) {
    auto end = text.find('\n');
    f(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::string read_or_empty(const stdfs::path& path) {
  auto text = support::fs::read_file(path);
  return text ? std::move(*text) : std::string();
}

// File systems without storage of their own: the kernel's interfaces to itself.
constexpr std::array<std::string_view, 21> virtual_types = {
    "proc",     "sysfs",   "devtmpfs",    "devpts",   "cgroup", "cgroup2",    "securityfs",
    "debugfs",  "tracefs", "pstore",      "bpf",      "autofs", "mqueue",     "hugetlbfs",
    "configfs", "fusectl", "binfmt_misc", "efivarfs", "nsfs",   "rpc_pipefs", "selinuxfs",
};

// Network file systems: not local, and asking a server that is gone for its space can hang.
constexpr std::array<std::string_view, 9> network_types = {
    "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "ceph", "fuse.sshfs",
};

// The kernel's and the system's own folders, whose mounts are plumbing rather than volumes.
bool under_system_folder(const stdfs::path& mount_point) {
  auto begin = mount_point.begin();
  // Only absolute mount points can match, and "/" itself is not a system folder.
  if (begin == mount_point.end() || *begin != "/") return false;
  auto first = std::next(begin);
  if (first == mount_point.end()) return false;
  if (*first == "proc" || *first == "sys" || *first == "dev") return true;
  // /run and everything under it counts, except the tree under /run/media: /run/user/1000 is
  // excluded, while /run/media/x/usb is kept.
  if (*first == "run") {
    auto second = std::next(first);
    return second == mount_point.end() || *second != "media";
  }
  return false;
}

// "\040" and the other octal escapes of the mount table's fields.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A backslash followed by three octal digits becomes one byte: "\040" is 4*8 = 32, a space.
    // Any other backslash is copied as is.
    if (field[i] == '\\' && i + 3 < field.size()) {
      auto digits = field.substr(i + 1, 3);
      bool octal =
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; });
      if (octal) {
        out.push_back(
            char(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) | (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// The value of an os-release assignment: quotes removed, backslash escapes of double quotes read.
std::string os_release_value(std::string_view raw) {
  raw = trim(raw);
  // Quotes are removed only when the value starts and ends with the same quote; single-quoted text
  // is returned literally.
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    const char quote = raw.front();
    raw = raw.substr(1, raw.size() - 2);
    if (quote == '\'') return std::string(raw);
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Inside double quotes a backslash is dropped and the next character kept: "a\"b" becomes
      // a"b.
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      out.push_back(raw[i]);
    }
    return out;
  }
  return std::string(raw);
}

std::optional<std::uint64_t> meminfo_bytes(std::string_view value) {
  value = trim(value);
  std::uint64_t number = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (ec != std::errc()) return std::nullopt;
  // Example: " 16384 kB" gives 16384 * 1024 = 16777216. A value with no unit, or with another
  // unit, is returned as the bare number.
  std::string_view unit = trim(std::string_view(end, value.data() + value.size()));
  if (unit == "kB") return number * 1024;
  return number;
}

}  // namespace

CpuInfo parse_cpuinfo(std::string_view text) {
  CpuInfo info;
  bool have_brand = false;
  for_each_line(text, [&](std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    auto key = trim(line.substr(0, colon));
    // Every "processor" line counts as one logical processor; only the first "model name" sets the
    // brand.
    if (key == "processor") {
      ++info.logical;
    } else if (key == "model name" && !have_brand) {
      info.brand = support::text::lossy_utf8(trim(line.substr(colon + 1)));
      have_brand = true;
    }
  });
  return info;
}

MemoryInfo parse_meminfo(std::string_view text) {
  MemoryInfo info;
  std::optional<std::uint64_t> available;
  std::optional<std::uint64_t> free;
  for_each_line(text, [&](std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    // The key is not trimmed, so it must start the line exactly as written.
    auto key = line.substr(0, colon);
    auto value = line.substr(colon + 1);
    // An unparsable MemTotal gives 0; an unparsable MemAvailable counts as absent and falls back
    // to MemFree.
    if (key == "MemTotal") info.total_bytes = meminfo_bytes(value).value_or(0);
    if (key == "MemAvailable") available = meminfo_bytes(value);
    if (key == "MemFree") free = meminfo_bytes(value);
  });
  // Kernels before 3.14 do not estimate MemAvailable; free memory is the nearest figure.
  info.available_bytes = available.value_or(free.value_or(0));
  return info;
}

std::vector<MountEntry> parse_mounts(std::string_view text) {
  std::vector<MountEntry> entries;
  for_each_line(text, [&](std::string_view line) {
    std::array<std::string_view, 3> fields;
    std::size_t found = 0;
    // Takes the first three blank-separated fields (source, mount point, type); the rest of the
    // line is ignored.
    while (found < fields.size()) {
      auto start = line.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      auto end = line.find_first_of(" \t");
      fields[found++] = line.substr(0, end);
      line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    // Lines with fewer than three fields are skipped; the type is kept as written, without
    // unescaping.
    if (found < fields.size()) return;
    entries.push_back(MountEntry{.source = unescape_mount_field(fields[0]),
                                 .mount_point = unescape_mount_field(fields[1]),
                                 .fs_type = std::string(fields[2])});
  });
  return entries;
}

bool is_storage_mount(const MountEntry& entry) {
  // Types match exactly: fuse.sshfs is excluded, while other fuse types are kept.
  auto listed = [&](const auto& types) {
    return std::find(types.begin(), types.end(), entry.fs_type) != types.end();
  };
  return !listed(virtual_types) && !listed(network_types) &&
         !under_system_folder(entry.mount_point);
}

std::optional<std::string> parse_os_release_name(std::string_view text) {
  std::optional<std::string> pretty;
  std::optional<std::string> name;
  for_each_line(text, [&](std::string_view line) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return;
    auto key = trim(line.substr(0, eq));
    // A later assignment of the same key replaces an earlier one.
    if (key == "PRETTY_NAME") pretty = os_release_value(line.substr(eq + 1));
    if (key == "NAME") name = os_release_value(line.substr(eq + 1));
  });
  // An empty PRETTY_NAME falls back to NAME; the chosen value is passed through lossy_utf8.
  if (pretty && !pretty->empty()) return support::text::lossy_utf8(*pretty);
  if (name && !name->empty()) return support::text::lossy_utf8(*name);
  return std::nullopt;
}

CpuInfo read_cpu_info() {
  CpuInfo info = parse_cpuinfo(read_or_empty("/proc/cpuinfo"));
  // Some kernels (older arm ones) list no "processor" entries; the online count stands in.
  if (info.logical == 0) {
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    // A non-positive result from sysconf leaves the count at 0.
    info.logical = online > 0 ? std::size_t(online) : 0;
  }
  return info;
}

MemoryInfo read_memory() { return parse_meminfo(read_or_empty("/proc/meminfo")); }

std::vector<ProcessEntry> read_processes() {
  std::vector<ProcessEntry> processes;
  auto reader = support::sys::FolderReader::open(AT_FDCWD, "/proc");
  // If /proc cannot be opened, the list is simply empty.
  if (!reader) return processes;
  while (auto entry = reader->next()) {
    const std::string_view name = entry->name;
    int pid = 0;
    auto [rest, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Only entries whose whole name is a decimal number are processes; "self", "sys" and names
    // like "12a" are skipped.
    if (parsed != std::errc() || rest != name.data() + name.size()) continue;
    auto comm = support::fs::read_file("/proc/" + std::string(name) + "/comm");
    if (!comm) continue;  // it ended meanwhile
    std::string_view text = *comm;
    // The comm file ends in one line feed, which is not part of the name.
    if (text.ends_with('\n')) text.remove_suffix(1);
    processes.push_back(ProcessEntry{.pid = pid, .name = support::text::lossy_utf8(text)});
  }
  return processes;
}

std::vector<Volume> read_volumes() {
  std::vector<Volume> volumes;
  for (const auto& entry : parse_mounts(read_or_empty("/proc/self/mounts"))) {
    if (!is_storage_mount(entry)) continue;
    struct statvfs space {};
    // A mount whose space cannot be queried is left out rather than reported as zero.
    if (::statvfs(entry.mount_point.c_str(), &space) != 0) continue;
    // Both sizes are block counts times the fragment size; f_bavail leaves out blocks reserved for
    // privileged users.
    volumes.push_back(Volume{.mount_point = entry.mount_point,
                             .total_bytes = std::uint64_t(space.f_blocks) * space.f_frsize,
                             .available_bytes = std::uint64_t(space.f_bavail) * space.f_frsize});
  }
  return volumes;
}

std::optional<std::string> read_distro() {
  // The first file that can be read decides: if /etc/os-release exists but names nothing,
  // /usr/lib/os-release is not consulted.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    auto text = support::fs::read_file(path);
    if (text) return parse_os_release_name(*text);
  }
  return std::nullopt;
}

}  // namespace platform
