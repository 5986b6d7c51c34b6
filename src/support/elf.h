#pragma once
// A look at an ELF object before the dynamic loader maps it. The loader maps each loadable
// segment straight from the file and checks nothing against the file's size, so an object cut
// short inside its segments (an interrupted copy, a full disk) loads "successfully": the first
// touch of a page past the file's end raises SIGBUS, which no error return can catch.

#include "support/result.h"

namespace support::elf {

/// Whether every part of the ELF object open at `fd` that the loader maps lies inside the file as
/// it is now: the ELF header, the program header table and each loadable (PT_LOAD) segment's
/// bytes in the file. Both classes (32 and 64 bit) are read, in this machine's byte order only.
/// Nothing else is judged (machine, type, dynamic section): the loader's own checks refuse what
/// is wrong there with an error. Errors say what is wrong in lower case, for example "file cut
/// short: a loadable segment ends past the end of the file" or "not an ELF file".
[[nodiscard]] Result<void> check_loadable(int fd);

}  // namespace support::elf
