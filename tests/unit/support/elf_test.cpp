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
#include <string_view>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

#include "platform/desktop_interface.h"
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

// The e_machine of an object as the linker writes it for this machine.
std::uint16_t machine_of(const std::string& image) {
  std::uint16_t machine = 0;
  std::memcpy(&machine, image.data() + offsetof(Elf64_Ehdr, e_machine), sizeof machine);
  return machine;
}

std::string with_machine(std::string image, std::uint16_t machine) {
  std::memcpy(image.data() + offsetof(Elf64_Ehdr, e_machine), &machine, sizeof machine);
  return image;
}

// A 32-bit object of one loadable segment that begins at the start of the file.
std::string elf32_image(std::uint32_t segment_bytes, std::uint16_t machine) {
  Elf32_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS32;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_DYN;
  header.e_machine = machine;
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
  const std::uint16_t machine = machine_of(module_);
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
      {"32-bit, whole", elf32_image(84, machine), std::nullopt},
      {"32-bit, segment past the end", elf32_image(85, machine),
       "file cut short: a loadable segment ends past the end of the file"},
      {"32-bit, table cut", elf32_image(84, machine).substr(0, 70),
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

TEST_F(LoadableCheck, NamesTheMachineOfAnObjectBuiltForAnother) {
  // What the loader would report as "No such file or directory".
  const std::uint16_t machine = machine_of(module_);
  ASSERT_TRUE(machine == EM_X86_64 || machine == EM_AARCH64) << machine;
  const std::string here = machine == EM_X86_64 ? "x86-64" : "AArch64";
  const std::uint16_t other = machine == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
  const std::string there = machine == EM_X86_64 ? "AArch64" : "x86-64";
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"this machine", module_, std::nullopt},
      {"the other 64-bit machine", with_machine(module_, other),
       "built for " + there + ", this machine is " + here},
      {"32-bit ARM", elf32_image(84, EM_ARM), "built for ARM, this machine is " + here},
      {"RISC-V", with_machine(module_, EM_RISCV), "built for RISC-V, this machine is " + here},
      {"a machine without a name here", with_machine(module_, 0xBEEF),
       "built for ELF machine 48879, this machine is " + here},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.bytes), c.error);
  }
}

// A 64-bit object whose one segment is a note segment of `notes` (aligned to `alignment`),
// which the program header says is `segment_bytes` long (the notes' length when none).
std::string elf64_with_notes(const std::string& notes, std::uint64_t alignment,
                             std::optional<std::uint64_t> segment_bytes = std::nullopt) {
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_DYN;
  header.e_phoff = sizeof header;
  header.e_ehsize = sizeof header;
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = 1;
  Elf64_Phdr segment{};
  segment.p_type = PT_NOTE;
  segment.p_offset = sizeof header + sizeof segment;
  segment.p_filesz = segment_bytes.value_or(notes.size());
  segment.p_align = alignment;
  std::string image(reinterpret_cast<const char*>(&header), sizeof header);
  image.append(reinterpret_cast<const char*>(&segment), sizeof segment);
  return image + notes;
}

// One note as a linker lays it out: its header, the owner's name with its NUL and the descriptor,
// each padded to `alignment`.
std::string note(std::string_view owner, std::uint32_t type, std::string_view descriptor,
                 std::uint64_t alignment = 4) {
  const auto pad = [alignment](std::string& bytes) {
    bytes.resize((bytes.size() + alignment - 1) / alignment * alignment, '\0');
  };
  const Elf64_Nhdr header{.n_namesz = std::uint32_t(owner.size() + 1),
                          .n_descsz = std::uint32_t(descriptor.size()),
                          .n_type = type};
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  bytes.append(owner);
  bytes.push_back('\0');
  pad(bytes);
  bytes.append(descriptor);
  pad(bytes);
  return bytes;
}

class NoteSearch : public LoadableCheck {
 protected:
  Result<std::optional<std::string>> find(const std::string& bytes, std::string_view owner,
                                          std::uint32_t type) {
    const stdfs::path file = folder_ / "object.so";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    sys::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    return find_note(fd.get(), owner, type);
  }
};

TEST_F(NoteSearch, FindsTheVersionNoteThatTheModuleRecords) {
  // The module of this build (or the sample that stands in for it) as the linker wrote it.
  auto found = find(module_, "nimo-bridge", 1);
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_TRUE(*found);
  std::uint32_t version = 0;
  ASSERT_EQ((*found)->size(), sizeof version);
  std::memcpy(&version, (*found)->data(), sizeof version);
  EXPECT_EQ(version, desktop_interface::version);
  for (const auto& [owner, type] :
       {std::pair{"nimo-bridge", 2u}, std::pair{"nimo-bridg", 1u}, std::pair{"GNU", 1u}}) {
    SCOPED_TRACE(owner);
    auto other = find(module_, owner, type);
    ASSERT_TRUE(other) << other.error().message;
    EXPECT_FALSE(*other);
  }
}

TEST_F(NoteSearch, ReadsEachNoteInTurnAndRefusesOneThatRunsPastItsEnd) {
  const std::string wanted = note("owner", 7, "found");
  struct Case {
    const char* name;
    std::string bytes;
    std::variant<std::optional<std::string>, std::string> result;  // a descriptor or an error
  };
  const std::string missing_padding = wanted.substr(0, wanted.size() - 3);
  const Case cases[] = {
      {"the only note", elf64_with_notes(wanted, 4), std::optional<std::string>("found")},
      {"after notes of another owner, type and name length",
       elf64_with_notes(
           note("owner", 6, "x") + note("other", 7, "y") + note("owner2", 7, "z") + wanted, 4),
       std::optional<std::string>("found")},
      {"in a segment aligned to eight",
       elf64_with_notes(note("GNU", 5, std::string(12, 'g'), 8) + note("owner", 7, "found", 8), 8),
       std::optional<std::string>("found")},
      {"the last note's padding left out", elf64_with_notes(missing_padding, 4),
       std::optional<std::string>("found")},
      {"none of them", elf64_with_notes(note("owner", 6, "x"), 4), std::nullopt},
      {"none of them, the last without its padding",
       elf64_with_notes(
           [] {
             const std::string other = note("owner", 6, "xyz");
             return other.substr(0, other.size() - 1);
           }(),
           4),
       std::nullopt},
      {"no note segment", elf64_with_notes("", 4), std::nullopt},
      {"a descriptor past the segment's end", elf64_with_notes(wanted, 4, wanted.size() - 4),
       std::string("invalid ELF note: a note runs past the end of its segment")},
      {"a segment past the file's end", elf64_with_notes(wanted, 4, wanted.size() + 1),
       std::string("file cut short: a note segment ends past the end of the file")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = find(c.bytes, "owner", 7);
    if (const auto* error = std::get_if<std::string>(&c.result)) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().message, *error);
    } else {
      ASSERT_TRUE(found) << found.error().message;
      EXPECT_EQ(*found, std::get<std::optional<std::string>>(c.result));
    }
  }
}

}  // namespace
}  // namespace support::elf
