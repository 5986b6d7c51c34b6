#include "support/elf.h"

#include <elf.h>
#include <sys/stat.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "support/sys/file.h"

namespace support::elf {

namespace {

constexpr unsigned char native_data =
    std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;

// Whether [offset, offset + length) lies inside a file of `size` bytes, without overflow.
bool inside(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

template <class T>
Result<bool> read_whole(int fd, std::uint64_t offset, T& out) {
  char bytes[sizeof(T)];
  auto got = sys::read_at(fd, offset, std::span(bytes));
  if (!got) return std::unexpected(std::move(got).error());
  if (*got < sizeof bytes) return false;
  std::memcpy(&out, bytes, sizeof bytes);
  return true;
}

template <class Header, class ProgramHeader>
Result<void> check_class(int fd, std::uint64_t size) {
  Header header{};
  auto whole = read_whole(fd, 0, header);
  if (!whole) return std::unexpected(std::move(whole).error());
  if (!*whole) return fail("file cut short: the ELF header ends past the end of the file");
  // The table's entries may be longer than this program knows them; never shorter.
  if (header.e_phnum > 0 && header.e_phentsize < sizeof(ProgramHeader))
    return fail("invalid ELF header: program header entries of {} bytes", header.e_phentsize);
  // PN_XNUM moves the count into the first section header; no loadable object needs that many.
  if (header.e_phnum == PN_XNUM) return fail("invalid ELF header: too many program headers");
  const std::uint64_t table_bytes = std::uint64_t(header.e_phnum) * header.e_phentsize;
  if (!inside(header.e_phoff, table_bytes, size))
    return fail("file cut short: the program header table ends past the end of the file");
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    ProgramHeader segment{};
    // A file that shrinks while it is read is cut short all the same.
    auto read = read_whole(fd, header.e_phoff + std::uint64_t(i) * header.e_phentsize, segment);
    if (!read) return std::unexpected(std::move(read).error());
    if (!*read)
      return fail("file cut short: the program header table ends past the end of the file");
    if (segment.p_type == PT_LOAD && !inside(segment.p_offset, segment.p_filesz, size))
      return fail("file cut short: a loadable segment ends past the end of the file");
  }
  return {};
}

}  // namespace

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

}  // namespace support::elf
