#include "support/elf.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/sys/fd.h"
#include "support/temp_dir.h"

namespace support::elf {
namespace {

using test_support::slurp;

namespace stdfs = std::filesystem;

// Where the last loadable segment of a 64-bit object ends in the file.
std::uint64_t loadable_end(const std::string& image) {
  Elf64_Ehdr header;
  std::memcpy(&header, image.data(), sizeof header);
  std::uint64_t end = 0;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    std::memcpy(&segment, image.data() + header.e_phoff + i * header.e_phentsize, sizeof segment);
    if (segment.p_type == PT_LOAD) end = std::max(end, segment.p_offset + segment.p_filesz);
  }
  return end;
}

// A 32-bit object of one loadable segment that begins at the start of the file.
std::string elf32_image(std::uint32_t segment_bytes) {
  Elf32_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS32;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_DYN;
  header.e_phoff = sizeof header;
  header.e_ehsize = sizeof header;
  header.e_phentsize = sizeof(Elf32_Phdr);
  header.e_phnum = 1;
  Elf32_Phdr segment{};
  segment.p_type = PT_LOAD;
  segment.p_filesz = segment_bytes;
  segment.p_memsz = segment_bytes;
  std::string image(reinterpret_cast<const char*>(&header), sizeof header);
  image.append(reinterpret_cast<const char*>(&segment), sizeof segment);
  return image;
}

class LoadableCheck : public ::testing::Test {
 protected:
  test_support::TempDir folder_{"elf-check"};
  // A real object as the linker writes it: the desktop module of this build (or, without one,
  // the tests' own shared object).
  const std::string module_ = slurp(BRIDGE_TEST_SHARED_OBJECT);

  std::optional<std::string> check(const std::string& bytes) {
    const stdfs::path file = folder_ / "object.so";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    sys::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    auto checked = check_loadable(fd.get());
    if (checked) return std::nullopt;
    return checked.error().message;
  }
};

TEST_F(LoadableCheck, RefusesEveryCutThatLeavesALoadableByteOut) {
  // Every cut of the table below falls inside the segments.
  const std::uint64_t end = loadable_end(module_);
  ASSERT_GT(end, 48u * 1024) << BRIDGE_TEST_SHARED_OBJECT;
  const std::string segment_cut =
      "file cut short: a loadable segment ends past the end of the file";
  const std::string header_cut = "file cut short: the ELF header ends past the end of the file";
  const std::string table_cut =
      "file cut short: the program header table ends past the end of the file";
  struct Case {
    const char* name;
    std::size_t kept;
    std::optional<std::string> error;  // none: the check passes
  };
  const Case cases[] = {
      {"empty", 0, "empty file"},
      {"the magic only", 4, header_cut},
      {"the header less a byte", sizeof(Elf64_Ehdr) - 1, header_cut},
      {"the header only", sizeof(Elf64_Ehdr), table_cut},
      {"1 KiB", 1024, segment_cut},
      {"4 KiB", 4096, segment_cut},
      {"48 KiB", 48 * 1024, segment_cut},
      {"one byte short of the last segment's end", std::size_t(end - 1), segment_cut},
      {"every loadable byte", std::size_t(end), std::nullopt},
      // What follows the segments (section headers, symbols) is not mapped.
      {"the whole file less a byte", module_.size() - 1, std::nullopt},
      {"the whole file", module_.size(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(module_.substr(0, c.kept)), c.error);
  }
}

TEST_F(LoadableCheck, ReadsBothClassesAndRefusesWhatItCannotRead) {
  std::string foreign_order = module_;
  foreign_order[EI_DATA] = std::endian::native == std::endian::little ? ELFDATA2MSB : ELFDATA2LSB;
  std::string unknown_class = module_;
  unknown_class[EI_CLASS] = 7;
  std::string table_far_off = module_;
  const std::uint64_t far = ~std::uint64_t(0) - 8;  // offset + size overflows
  std::memcpy(table_far_off.data() + offsetof(Elf64_Ehdr, e_phoff), &far, sizeof far);
  std::string short_entries = module_;
  const std::uint16_t entry = sizeof(Elf64_Phdr) - 1;
  std::memcpy(short_entries.data() + offsetof(Elf64_Ehdr, e_phentsize), &entry, sizeof entry);
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"32-bit, whole", elf32_image(84), std::nullopt},
      {"32-bit, segment past the end", elf32_image(85),
       "file cut short: a loadable segment ends past the end of the file"},
      {"32-bit, table cut", elf32_image(84).substr(0, 70),
       "file cut short: the program header table ends past the end of the file"},
      {"not ELF", "#!/bin/sh\nexit 0\n", "not an ELF file"},
      {"shorter than the magic",
       "\x7f"
       "E",
       "not an ELF file"},
      {"the other byte order", foreign_order, "ELF file not in this machine's byte order"},
      {"unknown class", unknown_class, "unknown ELF class 7"},
      {"table offset that overflows", table_far_off,
       "file cut short: the program header table ends past the end of the file"},
      {"entries shorter than a program header", short_entries,
       "invalid ELF header: program header entries of 55 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.bytes), c.error);
  }
  sys::UniqueFd folder(::open(folder_.path().c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(check_loadable(folder.get()).error().message, "not a regular file");
}

}  // namespace
}  // namespace support::elf
