/*
 * Inspects an ELF object through an open descriptor with positioned reads, never mapping it.
 * check_loadable stats the file and checks the identification bytes (magic, byte order, class).
 * check_class then checks the machine, the program header table's bounds and every PT_LOAD
 * segment's file range against the file size. find_note reads the same headers, walks each PT_NOTE
 * segment with find_in_segment and returns the first matching descriptor. Both dispatch on the
 * class to templates built for the 32- and 64-bit structs. A short read becomes a "file cut short"
 * error rather than an OS error.
 */
#include "support/elf.h"

#include <elf.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "support/sys/file.h"

namespace support::elf {

namespace {

// Compared with EI_DATA before any header is read. memcpy'd header fields are only meaningful in
// this byte order.
constexpr unsigned char native_data =
    std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;

// The e_machine of the objects this program can load, none where the build does not know it
// (the loader then judges alone).
#if defined(__x86_64__)
constexpr std::optional<std::uint16_t> native_machine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::optional<std::uint16_t> native_machine = EM_AARCH64;
#elif defined(__i386__)
constexpr std::optional<std::uint16_t> native_machine = EM_386;
#elif defined(__arm__)
constexpr std::optional<std::uint16_t> native_machine = EM_ARM;
#elif defined(__riscv)
constexpr std::optional<std::uint16_t> native_machine = EM_RISCV;
#elif defined(__powerpc64__)
constexpr std::optional<std::uint16_t> native_machine = EM_PPC64;
#elif defined(__s390__)
constexpr std::optional<std::uint16_t> native_machine = EM_S390;
#elif defined(__loongarch__)
constexpr std::optional<std::uint16_t> native_machine = EM_LOONGARCH;
#else
// Left empty, it turns off the machine check in check_class.
constexpr std::optional<std::uint16_t> native_machine;
#endif

std::string machine_name(std::uint16_t machine) {
  switch (machine) {
    case EM_X86_64:
      return "x86-64";
    case EM_AARCH64:
      return "AArch64";
    case EM_386:
      return "x86";
    case EM_ARM:
      return "ARM";
    case EM_RISCV:
      return "RISC-V";
    case EM_PPC64:
      return "PowerPC64";
    case EM_PPC:
      return "PowerPC";
    case EM_S390:
      return "S/390";
    case EM_LOONGARCH:
      return "LoongArch";
    case EM_MIPS:
      return "MIPS";
    case EM_SPARCV9:
      return "SPARC V9";
    case EM_IA_64:
      return "IA-64";
    case EM_NONE:
      return "no machine";
    default:
      // An unlisted machine shows its number, for example "ELF machine 999".
      return fmt::format("ELF machine {}", machine);
  }
}

// Whether [offset, offset + length) lies inside a file of `size` bytes, without overflow.
bool inside(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  // offset is tested first, so size - offset cannot wrap. With offset 100, length 50 and size 120,
  // the test is 50 <= 20, which is false. A sum offset + length could overflow for huge values.
  return offset <= size && length <= size - offset;
}

template <class T>
Result<bool> read_whole(int fd, std::uint64_t offset, T& out) {
  // A short read gives false instead of an error, so each caller chooses its own message; OS
  // errors pass through. Copying from a byte buffer keeps the struct's alignment out of the read.
  char bytes[sizeof(T)];
  auto got = sys::read_at(fd, offset, std::span(bytes));
  if (!got) return std::unexpected(std::move(got).error());
  if (*got < sizeof bytes) return false;
  std::memcpy(&out, bytes, sizeof bytes);
  return true;
}

template <class Header>
Result<Header> read_header(int fd) {
  Header header{};
  auto whole = read_whole(fd, 0, header);
  if (!whole) return std::unexpected(std::move(whole).error());
  if (!*whole) return fail("file cut short: the ELF header ends past the end of the file");
  return header;
}

template <class Header, class ProgramHeader>
Result<void> check_class(int fd, std::uint64_t size) {
  auto read_ehdr = read_header<Header>(fd);
  if (!read_ehdr) return std::unexpected(std::move(read_ehdr).error());
  const Header& header = *read_ehdr;
  if (native_machine && header.e_machine != *native_machine) {
    return fail("built for {}, this machine is {}", machine_name(header.e_machine),
                machine_name(*native_machine));
  }
  // The table's entries may be longer than this program knows them; never shorter.
  if (header.e_phnum > 0 && header.e_phentsize < sizeof(ProgramHeader))
    return fail("invalid ELF header: program header entries of {} bytes", header.e_phentsize);
  // PN_XNUM moves the count into the first section header; no loadable object needs that many.
  if (header.e_phnum == PN_XNUM) return fail("invalid ELF header: too many program headers");
  // Both factors are 16-bit fields, so the product cannot overflow 64 bits.
  const std::uint64_t table_bytes = std::uint64_t(header.e_phnum) * header.e_phentsize;
  if (!inside(header.e_phoff, table_bytes, size))
    return fail("file cut short: the program header table ends past the end of the file");
  // Entries are stepped by e_phentsize, which may exceed the struct, and only the struct's bytes
  // are read.
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    ProgramHeader segment{};
    // A file that shrinks while it is read is cut short all the same.
    auto read = read_whole(fd, header.e_phoff + std::uint64_t(i) * header.e_phentsize, segment);
    if (!read) return std::unexpected(std::move(read).error());
    if (!*read)
      return fail("file cut short: the program header table ends past the end of the file");
    // Only PT_LOAD segments are checked, and only their file part (p_filesz). The memory size
    // beyond it is not read from the file.
    if (segment.p_type == PT_LOAD && !inside(segment.p_offset, segment.p_filesz, size))
      return fail("file cut short: a loadable segment ends past the end of the file");
  }
  return {};
}

// Notes of every class share one header: three 32-bit words (name size, descriptor size, type).
static_assert(sizeof(Elf32_Nhdr) == sizeof(Elf64_Nhdr));
// A descriptor larger than this is not one that a caller asks for.
constexpr std::uint32_t max_descriptor_bytes = 64 * 1024;

std::uint64_t padded(std::uint64_t bytes, std::uint64_t alignment) {
  // Rounds up to a multiple: 13 with alignment 4 gives 16, and 16 stays 16.
  return (bytes + alignment - 1) / alignment * alignment;
}

// `bytes` bytes at `offset`, which must all be there.
Result<std::string> read_bytes(int fd, std::uint64_t offset, std::uint32_t bytes) {
  std::string text(bytes, '\0');
  auto got = sys::read_at(fd, offset, std::span(text.data(), text.size()));
  if (!got) return std::unexpected(std::move(got).error());
  if (*got < text.size()) return fail("file cut short: a note ends past the end of the file");
  return text;
}

// The notes of one segment, [offset, offset + length) of the file, in order.
Result<std::optional<std::string>> find_in_segment(int fd, std::uint64_t offset,
                                                   std::uint64_t length, std::uint64_t alignment,
                                                   std::string_view owner, std::uint32_t type) {
  std::uint64_t at = 0;
  // A full 12-byte header must remain. `at` is kept at or below `length`, so the subtraction
  // cannot wrap.
  while (length - at >= sizeof(Elf64_Nhdr)) {
    Elf64_Nhdr note{};
    auto read = read_whole(fd, offset + at, note);
    if (!read) return std::unexpected(std::move(read).error());
    if (!*read) return fail("file cut short: a note ends past the end of the file");
    // The header and name, then the descriptor, each padded to the alignment from the note's
    // start (which is where the descriptor of an eight-byte-aligned note begins).
    const std::uint64_t name_at = at + sizeof note;
    // For a note at 0 with n_namesz 4 and alignment 4, 12 + 4 = 16, so the descriptor starts at
    // 16. With n_namesz 5, 17 rounds up to 20.
    const std::uint64_t descriptor_at = at + padded(sizeof note + note.n_namesz, alignment);
    // The last note's padding may be left out.
    if (descriptor_at > length || note.n_descsz > length - descriptor_at)
      return fail("invalid ELF note: a note runs past the end of its segment");
    // n_namesz counts the terminating NUL, so owner "GNU" needs n_namesz 4. The name is read only
    // when type and size both match.
    if (note.n_type == type && note.n_namesz == owner.size() + 1) {
      auto name = read_bytes(fd, offset + name_at, note.n_namesz);
      if (!name) return std::unexpected(std::move(name).error());
      if (std::string_view(*name).substr(0, owner.size()) == owner && name->back() == '\0') {
        // The size limit applies only to a match. Large notes with another owner or type are
        // skipped without being read.
        if (note.n_descsz > max_descriptor_bytes)
          return fail("invalid ELF note: a descriptor of {} bytes", note.n_descsz);
        auto descriptor = read_bytes(fd, offset + descriptor_at, note.n_descsz);
        if (!descriptor) return std::unexpected(std::move(descriptor).error());
        return std::optional(std::move(*descriptor));
      }
    }
    // A last note without its padding ends the segment.
    at = std::min(length, descriptor_at + padded(note.n_descsz, alignment));
  }
  return std::nullopt;
}

template <class Header, class ProgramHeader>
Result<std::optional<std::string>> find_note_in_class(int fd, std::uint64_t size,
                                                      std::string_view owner, std::uint32_t type) {
  auto read_ehdr = read_header<Header>(fd);
  if (!read_ehdr) return std::unexpected(std::move(read_ehdr).error());
  const Header& header = *read_ehdr;
  // The table as a whole is not bounds-checked here. Each entry whose read comes back short fails
  // on its own.
  if (header.e_phnum > 0 && header.e_phentsize < sizeof(ProgramHeader))
    return fail("invalid ELF header: program header entries of {} bytes", header.e_phentsize);
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    ProgramHeader segment{};
    auto read = read_whole(fd, header.e_phoff + std::uint64_t(i) * header.e_phentsize, segment);
    if (!read) return std::unexpected(std::move(read).error());
    if (!*read)
      return fail("file cut short: the program header table ends past the end of the file");
    if (segment.p_type != PT_NOTE) continue;
    if (!inside(segment.p_offset, segment.p_filesz, size))
      return fail("file cut short: a note segment ends past the end of the file");
    // Notes are padded to four bytes, or to eight in a segment aligned so.
    auto found = find_in_segment(fd, segment.p_offset, segment.p_filesz,
                                 segment.p_align == 8 ? 8 : 4, owner, type);
    // Returns on an error or a match. An absent note moves on to the next segment, so the first
    // match in header order wins.
    if (!found || *found) return found;
  }
  return std::nullopt;
}

}  // namespace

// Checks run in order: regular file, non-empty, magic, full identification, byte order, class. A
// 3-byte file is "not an ELF file". A 10-byte file with the ELF magic is "cut short".
Result<void> check_loadable(int fd) {
  auto st = sys::status(fd);
  if (!st) return std::unexpected(std::move(st).error());
  if (!S_ISREG(st->st_mode)) return fail("not a regular file");
  const std::uint64_t size = std::uint64_t(st->st_size);
  if (size == 0) return fail("empty file");
  unsigned char ident[EI_NIDENT] = {};
  auto read = sys::read_at(fd, 0, std::span(reinterpret_cast<char*>(ident), sizeof ident));
  if (!read) return std::unexpected(std::move(read).error());
  const std::size_t got = *read;
  if (got < SELFMAG || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return fail("not an ELF file");
  if (got < sizeof ident)
    return fail("file cut short: the ELF header ends past the end of the file");
  if (ident[EI_DATA] != native_data) return fail("ELF file not in this machine's byte order");
  switch (ident[EI_CLASS]) {
    case ELFCLASS64:
      return check_class<Elf64_Ehdr, Elf64_Phdr>(fd, size);
    case ELFCLASS32:
      return check_class<Elf32_Ehdr, Elf32_Phdr>(fd, size);
    default:
      return fail("unknown ELF class {}", ident[EI_CLASS]);
  }
}

// Only the magic and class are checked here. Byte order, machine and file type are left to
// check_loadable, and a short identification counts as "not an ELF file".
Result<std::optional<std::string>> find_note(int fd, std::string_view owner, std::uint32_t type) {
  auto st = sys::status(fd);
  if (!st) return std::unexpected(std::move(st).error());
  const std::uint64_t size = std::uint64_t(st->st_size);
  unsigned char ident[EI_NIDENT] = {};
  auto read = sys::read_at(fd, 0, std::span(reinterpret_cast<char*>(ident), sizeof ident));
  if (!read) return std::unexpected(std::move(read).error());
  if (*read < sizeof ident || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
    return fail("not an ELF file");
  switch (ident[EI_CLASS]) {
    case ELFCLASS64:
      return find_note_in_class<Elf64_Ehdr, Elf64_Phdr>(fd, size, owner, type);
    case ELFCLASS32:
      return find_note_in_class<Elf32_Ehdr, Elf32_Phdr>(fd, size, owner, type);
    default:
      return fail("unknown ELF class {}", ident[EI_CLASS]);
  }
}

}  // namespace support::elf
