#pragma once
// A look at an ELF object before the dynamic loader maps it. The loader maps each loadable
// segment straight from the file and checks nothing against the file's size, so an object cut
// short inside its segments (an interrupted copy, a full disk) loads "successfully": the first
// touch of a page past the file's end raises SIGBUS, which no error return can catch. An object
// built for another machine the loader skips as if it were not there, and reports "No such file
// or directory" for a file that is.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace support::elf {

/// Whether the ELF object open at `fd` is one the loader can map here: built for this machine,
/// and every part that the loader maps lying inside the file as it is now (the ELF header, the
/// program header table and each loadable (PT_LOAD) segment's bytes in the file). Both classes
/// (32 and 64 bit) are read, in this machine's byte order only. Nothing else is judged (type,
/// dynamic section): the loader's own checks refuse what is wrong there with an error. Errors say
/// what is wrong in lower case, for example "file cut short: a loadable segment ends past the end
/// of the file", "built for AArch64, this machine is x86-64" or "not an ELF file".
[[nodiscard]] Result<void> check_loadable(int fd);

/// The descriptor of the first note of `owner` and `type` in the note (PT_NOTE) segments of the
/// ELF object open at `fd`, read from the file without loading it; none when it has no such
/// note. Call it on an object that check_loadable accepted. A note segment that runs past the
/// end of the file, or a note that runs past the end of its segment, is an error.
[[nodiscard]] Result<std::optional<std::string>> find_note(int fd, std::string_view owner,
                                                           std::uint32_t type);

}  // namespace support::elf
